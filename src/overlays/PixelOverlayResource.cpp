// The overlay manager as the HTTP resource of "/models" and "/overlays".
#include "PixelOverlay.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "ChannelLimits.h"
#include "Commands.h"
#include "CurlManager.h"
#include "JsonFieldReader.h"
#include "PixelOverlayEffects.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

const char* OK_BODY = "{ \"Status\": \"OK\", \"Message\": \"\"}";
const char* RESTART_FLAG_URL = "http://127.0.0.1/api/settings/restartFlag";
const char* MAP_FILE_ERROR = "Could not open Channel Memory Map config file";
// How long holdActive() keeps the active count raised.
constexpr auto ACTIVE_HOLD = std::chrono::milliseconds(125);
// The web interface on this machine answers at once when it runs.
constexpr long RESTART_FLAG_LIMIT_MS = 3000;

std::shared_ptr<http_response> ok() {
    return std::make_shared<string_response>(OK_BODY, 200, "text/plain");
}

// Every message quotes a name, value or body the request gave: escaped, so
// that it stays one line.
std::shared_ptr<http_response> textAnswer(int code, const std::string& text) {
    return std::make_shared<string_response>(EscapeAnswer(text), code, "text/plain");
}

// The status is 200 even for a null value, which the GET branches under "overlays" send for an
// unknown model, effect or sub-path. A client there tells "not found" by the JSON null, not by the
// status.
std::shared_ptr<http_response> jsonAnswer(const Json::Value& value) {
    return std::make_shared<string_response>(SaveJsonToString(value, ""), 200, "application/json");
}

// The body as a JSON object, or false (a body that is no object has none of
// the members the commands look for).
bool bodyObject(const std::string& body, Json::Value& object) {
    return !body.empty() && LoadJsonFromString(body, object) && object.isObject();
}

// "RGB": [r, g, b], numbers only; components are used as bytes.
bool readRGB(const Json::Value& object, int& r, int& g, int& b) {
    // The const lookup gives null for a missing key instead of adding it, so an absent "RGB" fails
    // the array test below. Elements after the third are ignored: [1, 2, 3, 4] is read as 1, 2, 3.
    const Json::Value& rgb = object["RGB"];
    if (!rgb.isArray() || rgb.size() < 3) {
        return false;
    }
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        if (!rgb[i].isInt()) {
            return false;
        }
    }
    // Stored after all three have passed, so a refused colour leaves the caller's values as they
    // were.
    r = rgb[0].asInt();
    g = rgb[1].asInt();
    b = rgb[2].asInt();
    return true;
}

// The warning of the last failed write of each model file, taken back by
// the next write of that file that works.
std::mutex writeWarningsLock;
// Keyed by file path; the value is the exact text shown, because that text is what RemoveWarning
// is given to take the warning back. Guarded by writeWarningsLock.
std::map<std::string, std::string> writeWarnings;

// Writes a configuration file the way every file is written: whole or not
// at all. The answer to a failed write is a fixed text, so the system's
// reason (a full disk, say) reaches the user as a warning.
bool writeConfig(const std::string& path, const std::string& body) {
    // Filled in by the write and read for the warning text when the write failed.
    int error = 0;
    const bool written = PutFileContents(path, body, error);
    const std::string warning =
        written ? std::string()
                : "Could not write " + path + ": " + strerror(error) + ". The models sent were not saved.";
    // The old text is taken out of the map under the lock, while logging and the WarningHolder
    // calls happen after it is released. The lock thus covers the map alone and is not held during
    // calls into other modules.
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(writeWarningsLock);
        auto it = writeWarnings.find(path);
        if (it != writeWarnings.end()) {
            previous = it->second;
            writeWarnings.erase(it);
        }
        if (!written) {
            writeWarnings[path] = warning;
        }
    }
    // The same failure twice in a row leaves the shown warning standing. A different reason (a
    // full disk, then a missing permission) takes the old text down before the new one goes up.
    // After a write that worked, warning is empty, so whatever was shown for this file is removed.
    if (!previous.empty() && previous != warning) {
        WarningHolder::RemoveWarning(previous);
    }
    if (!written) {
        LogErr(VB_CHANNELOUT, "Could not open Channel Memory Map config file %s\n", LogExcerpt(path).c_str());
        LogErr(VB_CHANNELOUT, "%s\n", LogExcerpt(warning).c_str());
        WarningHolder::AddWarning(warning);
        return false;
    }
    return true;
}

// One restart flag on its way at a time, and at most one more after it for
// every save made meanwhile: a web interface that hangs costs one request.
std::mutex restartFlagLock;
// True from the moment a request is decided on until its callback finds no save waiting. Both
// flags are guarded by restartFlagLock.
bool restartFlagSending = false;
// Set by a save that comes while a request is under way. It is a flag and not a count, so any
// number of such saves leads to one further request.
bool restartFlagAgain = false;

// The caller must have set restartFlagSending and must not hold restartFlagLock, which the
// callback takes. With three saves during one request, the first of them sets restartFlagAgain and
// the others change nothing; the callback then clears it, keeps restartFlagSending true and sends
// once more. If nothing is saved during that second request, its callback leaves both flags false.
void sendRestartFlag() {
    CurlManager::INSTANCE.add(
        RESTART_FLAG_URL, "PUT", "1", {},
        [](int code, const std::string&) {
            if (code == 0) {
                LogDebug(VB_CHANNELOUT, "No answer from the web interface to the restart flag\n");
            }
            bool again = false;
            {
                // Done for each result code, a failed request included; otherwise one request
                // without an answer would leave restartFlagSending true and hold back the later
                // ones.
                std::lock_guard<std::mutex> lock(restartFlagLock);
                again = restartFlagAgain;
                restartFlagAgain = false;
                restartFlagSending = again;
            }
            // Outside the lock, because the next request's callback locks the same non-recursive
            // mutex.
            if (again) {
                sendRestartFlag();
            }
        },
        RESTART_FLAG_LIMIT_MS);
}

// The new model file takes effect at the next start; the web interface
// shows that a restart is due. Sent beside the answer, not waited for: where
// no web interface answers (none is installed, or it hangs) the models are
// saved all the same, and nothing needs saying.
void setRestartFlag() {
    {
        // The test and the setting of the flag share one lock, so two saves at the same moment
        // cannot both start a request.
        std::lock_guard<std::mutex> lock(restartFlagLock);
        if (restartFlagSending) {
            restartFlagAgain = true;
            return;
        }
        restartFlagSending = true;
    }
    sendRestartFlag();
}

// Channel numbers as the request gives them: counted from 1, both ends included. They stay 64-bit
// so that putRanges can compare oversized numbers with the channel limit before narrowing them.
struct ChannelRange {
    int64_t first;
    int64_t last;
};

// "10-12,20": decimal numbers (strtol's reading), a "-" and a last channel
// where a range has one, one separator character between ranges. False
// when a piece does not start with a number.
bool parseRanges(const std::string& text, std::vector<ChannelRange>& ranges) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    // For "10-12,20" the first pass reads 10, steps over "-", reads 12 and skips the comma; the
    // second reads 20, finds no "-" and keeps last equal to first. The result is {10, 12} and {20,
    // 20}. Empty text gives no ranges and still succeeds.
    while (p < end) {
        char* after = nullptr;
        // A number too large for 64 bits comes back as the largest value, not as an error; the
        // caller's limit check then refuses it as a first channel and cuts it as a last one.
        const long long first = strtoll(p, &after, 10);
        if (after == p) {
            return false;
        }
        p = after;
        long long last = first;
        if (p < end && *p == '-') {
            ++p;
            last = strtoll(p, &after, 10);
            if (after == p) {
                return false;
            }
            p = after;
        }
        ranges.push_back(ChannelRange{ first, last });
        // The separator may be any character, so "5;7" reads like "5,7", and one at the very end
        // is accepted.
        if (p < end) {
            ++p;
        }
    }
    return true;
}

// Every handler answers, whatever goes wrong inside it.
template <typename Handler>
std::shared_ptr<http_response> guarded(const char* method, const http_request& req, Handler&& handler) {
    try {
        // An exception unwinds the handler first, so the lock guards it holds are released before
        // the 500 answer is made.
        return handler();
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "%s %s failed: %s\n", method, LogExcerpt(req.get_path()).c_str(), e.what());
    }
    // The client gets a fixed text; the exception's own message goes to the log.
    return textAnswer(500, "Internal error");
}

} // namespace

// Blocks the calling request thread for the hold time with activeCount raised by one. putRanges
// calls it when the count stands at zero after overlays were removed. Raising and lowering by one,
// instead of storing values, lets simultaneous holds and other users of the count add up
// correctly.
void PixelOverlayManager::holdActive() {
    ++activeCount;
    std::this_thread::sleep_for(ACTIVE_HOLD);
    --activeCount;
}

httpserver::answer_time PixelOverlayManager::AnswerTime(const http_request& req) {
    using httpserver::answer_time;
    const std::string& method = req.get_method();
    // A PUT can sleep in holdActive() and a POST writes a file, so neither counts as quick.
    if (method == "POST" || method == "PUT") {
        return answer_time::may_take_long;
    }
    if (method != "GET") {
        return answer_time::quick;
    }
    const std::string p0 = req.get_path_piece(0);
    const std::string p1 = req.get_path_piece(1);
    // These are the GET paths on which renderGet takes modelsLock, or loads the fonts and takes
    // fontLock. A new branch there that waits for a lock or reads files has to be added here as
    // well.
    const bool waits = p0 == "models" || (p0 == "overlays" && (p1 == "fonts" || p1 == "models" || p1 == "model"));
    return waits ? answer_time::may_take_long : answer_time::quick;
}

std::shared_ptr<http_response> PixelOverlayManager::render_GET(const http_request& req) {
    return guarded("GET", req, [&] { return renderGet(req); });
}

std::shared_ptr<http_response> PixelOverlayManager::render_POST(const http_request& req) {
    return guarded("POST", req, [&] { return renderPost(req); });
}

std::shared_ptr<http_response> PixelOverlayManager::render_PUT(const http_request& req) {
    return guarded("PUT", req, [&] { return renderPut(req); });
}

// ---------------------------------------------------------------- GET

std::shared_ptr<http_response> PixelOverlayManager::renderGet(const http_request& req) {
    const std::string p0 = req.get_path_piece(0);
    const std::string p1 = req.get_path_piece(1);
    LogDebug(VB_CHANNELOUT, "PixelOverlayManager::render_GET():   %s\n", LogExcerpt(p0).c_str());

    if (p0 == "models") {
        // Held until the answer is built, because m points at a model the manager owns. The mutex
        // is not recursive, so getModel(), called here and in the other handlers with the lock
        // held, must not take it.
        std::lock_guard<std::mutex> lk(modelsLock);
        if (req.get_path_pieces().size() == 1) {
            if (models.empty()) {
                return std::make_shared<string_response>("[]", 200, "application/json");
            }
            const bool simple = req.get_arg("simple") == "true";
            Json::Value list(Json::arrayValue);
            for (const std::string& name : modelNames) {
                PixelOverlayModel* m = getModel(name);
                // modelNames sets the order of the list; a name without a model behind it is
                // passed over and the rest are still listed.
                if (!m) {
                    continue;
                }
                if (simple) {
                    list.append(name);
                } else {
                    Json::Value model;
                    m->toJson(model);
                    list.append(model);
                }
            }
            return jsonAnswer(list);
        }
        PixelOverlayModel* m = getModel(p1);
        if (!m) {
            return textAnswer(404, "Model not found: " + p1);
        }
        Json::Value model;
        m->toJson(model);
        return jsonAnswer(model);
    }
    if (p0 != "overlays") {
        return textAnswer(404, "Not found: " + p0);
    }

    if (p1 == "fonts") {
        loadFonts();
        Json::Value names(Json::arrayValue);
        std::lock_guard<std::mutex> lk(fontLock);
        for (const auto& [name, path] : fonts) {
            names.append(name);
        }
        return jsonAnswer(names);
    }
    if (p1 == "settings") {
        Json::Value settings(Json::objectValue);
        settings["autoCreate"] = autoCreate;
        return jsonAnswer(settings);
    }
    if (p1 == "models") {
        Json::Value list(Json::arrayValue);
        std::lock_guard<std::mutex> lk(modelsLock);
        for (const std::string& name : modelNames) {
            PixelOverlayModel* m = getModel(name);
            if (!m) {
                continue;
            }
            Json::Value model;
            m->toJson(model);
            // The state as its number, not a yes or no.
            model["isActive"] = (int)m->getState();
            {
                // The effect may be replaced and deleted by another thread, so its pointer is used
                // under this lock alone. The order is modelsLock first, then the effect lock;
                // taking them the other way round elsewhere could deadlock. "isLocked" appears in
                // this list just for models with a running effect, while the single-model answer
                // below has it either way.
                std::lock_guard<std::recursive_mutex> ek(m->getRunningEffectLock());
                if (RunningEffect* e = m->getRunningEffect()) {
                    model["effectName"] = e->name();
                    model["isLocked"] = true;
                    model["effectRunning"] = true;
                } else {
                    model["effectRunning"] = false;
                }
            }
            // Written after toJson(), so the size the model really has replaces a value of the
            // same name from the configuration.
            model["width"] = m->getWidth();
            model["height"] = m->getHeight();
            list.append(model);
        }
        return jsonAnswer(list);
    }
    if (p1 == "model") {
        const std::string p3 = req.get_path_piece(3);
        std::lock_guard<std::mutex> lk(modelsLock);
        PixelOverlayModel* m = getModel(req.get_path_piece(2));
        if (!m) {
            return jsonAnswer(Json::Value());
        }
        // Held to the end of this branch: the effect flags and the pixels in one answer then
        // belong together, as an effect's update() runs under the same lock.
        std::lock_guard<std::recursive_mutex> ek(m->getRunningEffectLock());
        RunningEffect* effect = m->getRunningEffect();
        if (p3.empty()) {
            Json::Value model;
            m->toJson(model);
            model["isActive"] = (int)m->getState();
            if (effect) {
                model["effectName"] = effect->name();
            }
            model["isLocked"] = effect != nullptr;
            model["effectRunning"] = effect != nullptr;
            model["width"] = m->getWidth();
            model["height"] = m->getHeight();
            return jsonAnswer(model);
        }
        if (p3 == "data") {
            const bool rle = req.get_path_piece(4) == "rle";
            Json::Value data(Json::objectValue);
            Json::Value pixels(Json::arrayValue);
            // In the run-length form four red pixels in a row become 4, 255, 0, 0; the plain form
            // lists twelve numbers for them. The "rle" member tells the client which of the two it
            // got.
            m->getDataJson(pixels, rle);
            data["data"] = std::move(pixels);
            data["rle"] = rle;
            data["isLocked"] = effect != nullptr;
            data["effectRunning"] = effect != nullptr;
            return jsonAnswer(data);
        }
        if (p3 == "clear") {
            m->clear();
            return ok();
        }
        return jsonAnswer(Json::Value());
    }
    if (p1 == "effects") {
        const std::string name = req.get_path_piece(2);
        if (name.empty()) {
            Json::Value names(Json::arrayValue);
            for (const std::string& n : PixelOverlayEffect::GetPixelOverlayEffects()) {
                names.append(n);
            }
            return jsonAnswer(names);
        }
        PixelOverlayEffect* effect = PixelOverlayEffect::GetPixelOverlayEffect(name);
        return jsonAnswer(effect ? effect->getDescription() : Json::Value());
    }
    return jsonAnswer(Json::Value());
}

// ---------------------------------------------------------------- POST

std::shared_ptr<http_response> PixelOverlayManager::renderPost(const http_request& req) {
    const auto& pieces = req.get_path_pieces();
    const std::string& body = req.get_content();
    std::string path;
    // The number of path pieces is tested as well, so a POST to "/models/" followed by anything
    // but "raw" ends in the 404 below.
    if (pieces.size() == 1 && pieces[0] == "models") {
        // A body that is not a model configuration would leave the next
        // start without models; the file in place stays.
        Json::Value config;
        if (!bodyObject(body, config)) {
            return textAnswer(400, "Could not parse model configuration");
        }
        // An empty text means the configuration is usable; otherwise the text is the reason and
        // goes back to the client.
        const std::string problem = ModelConfigProblem(config);
        if (!problem.empty()) {
            return textAnswer(400, "Invalid model configuration: " + problem);
        }
        path = getZUVMediaDir("/config/model-overlays.json");
    } else if (pieces.size() == 2 && pieces[0] == "models" && pieces[1] == "raw") {
        path = getZUVMediaDir("/channelmemorymaps");
    } else {
        return textAnswer(404, "POST Not found " + req.get_path());
    }
    // The body is stored exactly as sent, not written anew from the parsed object, so its layout
    // and number formats are kept. The restart flag follows a successful write, since after a
    // failed one there is nothing new to load.
    if (!writeConfig(path, body)) {
        return textAnswer(500, MAP_FILE_ERROR);
    }
    setRestartFlag();
    return ok();
}

// ---------------------------------------------------------------- PUT

std::shared_ptr<http_response> PixelOverlayManager::renderPut(const http_request& req) {
    if (req.get_path_piece(0) == "overlays") {
        const std::string p1 = req.get_path_piece(1);
        if (p1 == "range") {
            return putRanges(req);
        }
        if (p1 == "model") {
            return putModelCommand(req);
        }
    }
    return textAnswer(404, "PUT Not found " + req.get_path());
}

// Sets or removes fixed values on channel ranges. The value comes from the path
// ("/overlays/range/10-12/255") or, when that piece is empty, from the JSON body. The steps go
// from reading the value, through checking it and the ranges, to applying them one by one.
std::shared_ptr<http_response> PixelOverlayManager::putRanges(const http_request& req) {
    const std::string rangeText = req.get_path_piece(2);
    const std::string valueText = req.get_path_piece(3);
    // A negative value means delete. The initial -1 stays for "delete" in the path and is also
    // what the body gives for "delete": true or for a missing "Value".
    int64_t value = -1;
    if (!valueText.empty()) {
        if (valueText != "delete" && !overlayargs::parseInt(valueText, INT32_MIN, INT32_MAX, value)) {
            return textAnswer(400, "Invalid value " + valueText);
        }
    } else {
        Json::Value body;
        if (bodyObject(req.get_content(), body)) {
            JsonFieldReader reader(body);
            const bool remove = reader.getBool("delete");
            const bool removeAll = reader.getBool("deleteAll");
            const int v = reader.getInt("Value", -1);
            if (!reader.ok()) {
                return textAnswer(400, "Invalid request " + req.get_content());
            }
            // "delete" wins when both are true. "deleteAll" ignores the ranges in the path and
            // returns before they are parsed.
            if (!remove && removeAll) {
                clearRangeOverlays();
                if (activeCount.load() == 0) {
                    holdActive();
                }
                return ok();
            }
            value = remove ? -1 : v;
        }
    }
    // A channel holds one byte: a larger value would be stored cut to its
    // low byte (300 as 44) instead of what was asked for.
    if (value > 255) {
        return textAnswer(400, "Invalid value " + std::to_string(value) +
                                   ": a channel value is 0 to 255 (a negative value deletes the range)");
    }

    // Every range is checked before any is applied, so a refused request
    // changes nothing.
    std::vector<ChannelRange> ranges;
    if (!parseRanges(rangeText, ranges)) {
        return textAnswer(400, "Invalid range " + rangeText);
    }
    for (const ChannelRange& r : ranges) {
        // A range that starts past the last channel refuses the whole request, whereas one that
        // merely ends past it is shortened below.
        if (r.first > (int64_t)ZUV_MAX_CHANNELS) {
            return textAnswer(400, "Invalid range " + rangeText);
        }
    }
    for (const ChannelRange& r : ranges) {
        // A range starting below channel 1 or running backwards, such as "12-10", is passed over
        // without an error; the other ranges still apply.
        if (r.first < 1 || r.last < r.first) {
            continue;
        }
        // Channels past the buffer are cut off.
        const int64_t last = std::min<int64_t>(r.last, ZUV_MAX_CHANNELS);
        // Remembered so that the hold follows just a change from active to inactive. Removing a
        // range when the count was zero already returns without the wait.
        const int before = activeCount.load();
        // From numbers counted from 1 to indexes counted from 0, both ends included: "10-12"
        // becomes 9 to 11.
        setRangeOverlay((int32_t)(r.first - 1), (int32_t)(last - 1), (int32_t)value);
        if (before > 0 && activeCount.load() == 0) {
            holdActive();
        }
    }
    return ok();
}

// Looks the model up and runs one command on it. modelsLock stays held through the command, so the
// model cannot go meanwhile; "text" is the exception and gives it up early. For the commands with
// a body other than "state", a missing member answers 404 and one of the wrong type 400.
std::shared_ptr<http_response> PixelOverlayManager::putModelCommand(const http_request& req) {
    const std::string name = req.get_path_piece(2);
    const std::string command = req.get_path_piece(3);
    const std::string& body = req.get_content();
    const auto notFound = [&] { return textAnswer(404, "PUT Not found " + req.get_path()); };
    const auto invalid = [&] { return textAnswer(400, "Invalid request " + body); };

    std::unique_lock<std::mutex> lk(modelsLock);
    PixelOverlayModel* m = getModel(name);
    if (!m) {
        return textAnswer(404, "Model Not found " + name);
    }
    Json::Value object;
    if (command == "state") {
        if (!LoadJsonFromString(body, object)) {
            return textAnswer(500, "Could not parse request " + body);
        }
        if (!object.isObject() || !object.isMember("State")) {
            return textAnswer(500, "Invalid request " + body);
        }
        const Json::Value& state = object["State"];
        // Checked here because PixelOverlayStateFromNumber() turns an unknown number into
        // Disabled: a 7 would switch the model off instead of being refused.
        if (!state.isInt() || state.asInt() < 0 || state.asInt() > 3) {
            return invalid();
        }
        // Still under modelsLock, and a sub-model's setState() looks its parent up through
        // getModel(), one more reason why that lookup must not lock.
        m->setState(PixelOverlayStateFromNumber(state.asInt()));
        return ok();
    }
    if (command == "fill") {
        if (!bodyObject(body, object) || (!object.isMember("RGB") && !object.isMember("Value"))) {
            return notFound();
        }
        int r = 0;
        int g = 0;
        int b = 0;
        // "RGB" is used when both members are sent. A single "Value" gives all three colours the
        // same level, so 128 is a mid grey.
        if (object.isMember("RGB")) {
            if (!readRGB(object, r, g, b)) {
                return invalid();
            }
        } else {
            if (!object["Value"].isInt()) {
                return invalid();
            }
            r = g = b = object["Value"].asInt();
        }
        // Goes through the shared overlay buffer when the model has one, so the colour reaches the
        // channel data when that buffer is flushed.
        m->fill(r, g, b);
        return ok();
    }
    if (command == "pixel") {
        if (!bodyObject(body, object) || !object.isMember("RGB")) {
            return notFound();
        }
        JsonFieldReader reader(object);
        const int x = reader.getInt("X");
        const int y = reader.getInt("Y");
        int r = 0;
        int g = 0;
        int b = 0;
        if (!reader.ok() || !readRGB(object, r, g, b)) {
            return invalid();
        }
        // Written to the channel data directly, not through the overlay buffer as fill() may do. A
        // position outside the grid is ignored and still answered with OK.
        m->setPixelValue(x, y, r, g, b);
        return ok();
    }
    if (command == "save") {
        if (!bodyObject(body, object) || !object.isMember("File")) {
            return notFound();
        }
        if (!object["File"].isString()) {
            return invalid();
        }
        // The name comes from the network: a file of the images directory
        // and nothing else.
        const std::string file = object["File"].asString();
        // An empty name is allowed: saveOverlayAsImage() then makes one from the model name and
        // the time.
        if (!file.empty() && !IsPlainFileName(file)) {
            return textAnswer(400, "Invalid file name " + file);
        }
        std::string writeFailure;
        if (!m->saveOverlayAsImage(file, writeFailure)) {
            // writeFailure is filled when the file could not be written; for other failures it
            // stays empty and the answer carries no reason.
            return textAnswer(500, "Could not save image " + file + (writeFailure.empty() ? "" : ": " + writeFailure));
        }
        return ok();
    }
    if (command == "text") {
        if (!bodyObject(body, object) || !object.isMember("Message")) {
            return notFound();
        }
        JsonFieldReader reader(object);
        const std::string colour = reader.getString("Color");
        const std::string message = reader.getString("Message");
        const std::string font = reader.getString("Font");
        const std::string position = reader.getString("Position");
        const int fontSize = reader.getInt("FontSize");
        const int speed = reader.getInt("PixelsPerSecond");
        const bool antiAlias = reader.getBool("AntiAlias");
        const bool autoEnable = reader.getBool("AutoEnable");
        if (!reader.ok()) {
            return invalid();
        }
        // The command takes the models lock itself.
        lk.unlock();
        // With the lock released m may no longer be used, so the command is given the model's name
        // and not the pointer. The arguments go by position and are all text, which is why numbers
        // and booleans are converted; a changed order would put values into the wrong fields.
        CommandManager::INSTANCE.run("Overlay Model Effect",
                                     { name, autoEnable ? "true" : "false", "Text", colour, font,
                                       std::to_string(fontSize), antiAlias ? "true" : "false", position,
                                       std::to_string(speed), "0", message });
        return ok();
    }
    if (command == "mmap") {
        // Called for its side effect: the first call creates the shared block, zeroed, so that
        // another process can open it and draw. From then on fill() and clear() for this model
        // work through that buffer.
        m->getOverlayBuffer();
        return ok();
    }
    return textAnswer(404, "Model Command Not found " + command);
}
