/*
 * Checks which locale file LocaleHolder::GetLocale reads, what it falls back to and when it keeps
 * the result. Each body runs in a forked child that inherits the parent's state, and settings
 * changed there never reach the parent or the next case. The parent sees only an exit status, 0
 * for success, so details of a failure come from what check prints.
 */
#include "ZUVLocale.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "settings.h"
#include "support/TestSupport.h"

namespace {

// The locale is kept for the life of the process once read, so each case
// runs in a child process of its own. The child's result is its exit status;
// it prints what went wrong.
int inChild(const std::function<bool()>& body) {
    // Pending output would otherwise be copied into the child, which could write it a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit keeps the child from running on into the remaining tests and from destroying the
        // parent's TempDir, which would delete the files later children need.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 100, so a crash differs from a failed body, which gives 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
    }
    return ok;
}

} // namespace

TEST(LocaleHolder, ShippedGlobalLocaleHasHolidays) {
    EXPECT_EQ(inChild([] {
                  const Json::Value l = LocaleHolder::GetLocale();
                  // The size is checked because the loop below would pass an empty list without
                  // testing anything.
                  if (!check(l.isObject() && l["holidays"].isArray() && l["holidays"].size() > 0, "holidays")) {
                      return false;
                  }
                  for (const auto& h : l["holidays"]) {
                      if (!check(h["shortName"].isString(), "shortName")) {
                          return false;
                      }
                  }
                  return true;
              }),
              0);
}

TEST(LocaleHolder, NamedMissingAndEmptyLocales) {
    zuvtest::TempDir dir;
    const std::string locales = dir.path() + "/etc/locale";
    ASSERT_EQ(system(("mkdir -p " + locales).c_str()), 0);
    zuvtest::writeFile(locales + "/Global.json", R"({"holidays": [{"shortName": "G", "month": 1, "day": 1}]})");
    zuvtest::writeFile(locales + "/Porch.json", R"({"holidays": [{"shortName": "P", "month": 2, "day": 2}]})");
    zuvtest::writeFile(locales + "/Empty.json", "{}");
    const std::string root = dir.path();

    auto firstHoliday = [](const Json::Value& l) { return l["holidays"][0]["shortName"].asString(); };
    // The shortName tells which file was read. "Nowhere" has no file and gets Global's G.
    // "../locale/Porch" would lead to the existing Porch.json if joined to the directory, so G
    // shows that such a name is not followed.
    struct Case {
        const char* locale;
        const char* expected;
    } cases[] = { { "Porch", "P" }, { "Nowhere", "G" }, { "", "G" }, { "../locale/Porch", "G" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(inChild([&] {
                      setZUVDDir(root);
                      SetSetting("Locale", c.locale);
                      return check(firstHoliday(LocaleHolder::GetLocale()) == c.expected, "holiday");
                  }),
                  0);
    }

    // Kept once read; an empty object is read again on every call.
    EXPECT_EQ(inChild([&] {
                  setZUVDDir(root);
                  SetSetting("Locale", "Porch");
                  // Called only for its effect: this read fixes Porch for the process before the
                  // setting changes.
                  LocaleHolder::GetLocale();
                  SetSetting("Locale", "Global");
                  return check(firstHoliday(LocaleHolder::GetLocale()) == "P", "kept");
              }),
              0);
    EXPECT_EQ(inChild([&] {
                  setZUVDDir(root);
                  SetSetting("Locale", "Empty");
                  // An existing file with {} does not fall back to Global, whose holidays would
                  // make empty() false.
                  const bool empty = LocaleHolder::GetLocale().empty();
                  SetSetting("Locale", "Porch");
                  return check(empty, "empty") && check(firstHoliday(LocaleHolder::GetLocale()) == "P", "reread");
              }),
              0);
}

TEST(LocaleHolder, NoReadableFileGivesNullEachTime) {
    zuvtest::TempDir dir;
    const std::string root = dir.path();
    EXPECT_EQ(inChild([&] {
                  setZUVDDir(root);
                  // Stored as a bool before the file is created, because the second call must see
                  // a different state.
                  const bool first = LocaleHolder::GetLocale().isNull();
                  // A file appearing later is picked up, since nothing was kept.
                  system(("mkdir -p " + root + "/etc/locale").c_str());
                  zuvtest::writeFile(root + "/etc/locale/Global.json", R"({"holidays": []})");
                  return check(first, "null") && check(LocaleHolder::GetLocale().isMember("holidays"), "later");
              }),
              0);
}
