#pragma once

#include <map>
#include <string>

namespace httpserver {

// An answer: status code, content type, extra headers and a body.
class http_response {
public:
    explicit http_response(int response_code = 200, std::string content_type = "text/plain") :
        m_code(response_code),
        m_contentType(std::move(content_type)) {}
    virtual ~http_response() = default;

    int get_response_code() const noexcept { return m_code; }
    const std::string& get_content_type() const noexcept { return m_contentType; }
    const std::map<std::string, std::string>& get_headers() const noexcept { return m_headers; }
    virtual const std::string& get_content() const noexcept;

    http_response& with_header(const std::string& key, const std::string& value) {
        m_headers[key] = value;
        return *this;
    }

    // Marks a body passed on as it came (what another server answered). The
    // server sends every body as it was given, so the mark changes nothing;
    // it stays for plug-ins built against it.
    http_response& with_verbatim_body() noexcept {
        m_verbatim = true;
        return *this;
    }
    bool has_verbatim_body() const noexcept { return m_verbatim; }

private:
    int m_code;
    std::string m_contentType;
    std::map<std::string, std::string> m_headers;
    bool m_verbatim = false;
};

// The answer every resource of the daemon gives: a text body.
class string_response : public http_response {
public:
    explicit string_response(std::string content = "", int response_code = 200,
                             std::string content_type = "text/plain") :
        http_response(response_code, std::move(content_type)),
        m_content(std::move(content)) {}

    const std::string& get_content() const noexcept override { return m_content; }

private:
    std::string m_content;
};

} // namespace httpserver
