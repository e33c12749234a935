/*
 * Frees libcurl's easy handles, multi handles and header lists in the destructors of their owners.
 * Copying is deleted, so a pointer has one owner; easy handles and lists can be moved, which
 * leaves null in the source, while a multi handle stays where it was made. Null means a failed
 * creation or an emptied owner, so callers test before use.
 */
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>

// Small owners of libcurl handles, so that every path releases them.

class CurlEasy {
public:
    CurlEasy() : m_handle(curl_easy_init()) {}
    explicit CurlEasy(CURL* handle) noexcept : m_handle(handle) {}
    ~CurlEasy() { reset(); }
    CurlEasy(CurlEasy&& o) noexcept : m_handle(std::exchange(o.m_handle, nullptr)) {}
    CurlEasy& operator=(CurlEasy&& o) noexcept {
        // Without this test, moving an object onto itself would clean up the very handle it should
        // keep.
        if (this != &o) {
            reset();
            m_handle = std::exchange(o.m_handle, nullptr);
        }
        return *this;
    }
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    CURL* get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }
    // Gives the handle up without cleaning it up; whoever receives it must do that.
    CURL* release() noexcept { return std::exchange(m_handle, nullptr); }
    void reset() noexcept {
        if (m_handle) {
            curl_easy_cleanup(m_handle);
            m_handle = nullptr;
        }
    }

private:
    CURL* m_handle;
};

class CurlMulti {
public:
    CurlMulti() : m_handle(curl_multi_init()) {}
    ~CurlMulti() {
        if (m_handle) {
            // Frees the multi handle alone; easy handles added to it still need their own cleanup.
            curl_multi_cleanup(m_handle);
        }
    }
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    CURLM* get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }

private:
    CURLM* m_handle;
};

class CurlHeaderList {
public:
    CurlHeaderList() = default;
    ~CurlHeaderList() { clear(); }
    CurlHeaderList(CurlHeaderList&& o) noexcept : m_list(std::exchange(o.m_list, nullptr)) {}
    CurlHeaderList& operator=(CurlHeaderList&& o) noexcept {
        if (this != &o) {
            clear();
            m_list = std::exchange(o.m_list, nullptr);
        }
        return *this;
    }
    CurlHeaderList(const CurlHeaderList&) = delete;
    CurlHeaderList& operator=(const CurlHeaderList&) = delete;

    // False when libcurl could not copy the line; the list stays as it was.
    bool append(const std::string& line) {
        // The result goes into a local first: storing a null straight into m_list would lose the
        // lines already held.
        curl_slist* n = curl_slist_append(m_list, line.c_str());
        if (!n) {
            return false;
        }
        m_list = n;
        return true;
    }
    // libcurl does not copy a list set as a request's headers, so it must outlive the transfer.
    curl_slist* get() const noexcept { return m_list; }
    bool empty() const noexcept { return m_list == nullptr; }
    void clear() noexcept {
        if (m_list) {
            curl_slist_free_all(m_list);
            m_list = nullptr;
        }
    }

private:
    curl_slist* m_list = nullptr;
};
