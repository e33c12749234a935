#include "http_resource.h"

#include <cstring>

namespace httpserver {

std::shared_ptr<http_response> http_resource::render(const http_request&) {
    return std::make_shared<string_response>("", 200);
}

std::shared_ptr<http_response> http_resource::render_GET(const http_request& req) {
    return render(req);
}
std::shared_ptr<http_response> http_resource::render_POST(const http_request& req) {
    return render(req);
}
std::shared_ptr<http_response> http_resource::render_PUT(const http_request& req) {
    return render(req);
}
std::shared_ptr<http_response> http_resource::render_HEAD(const http_request& req) {
    return render(req);
}
std::shared_ptr<http_response> http_resource::render_DELETE(const http_request& req) {
    return render(req);
}
std::shared_ptr<http_response> http_resource::render_TRACE(const http_request& req) {
    return render(req);
}
std::shared_ptr<http_response> http_resource::render_OPTIONS(const http_request& req) {
    return render(req);
}
std::shared_ptr<http_response> http_resource::render_PATCH(const http_request& req) {
    return render(req);
}
std::shared_ptr<http_response> http_resource::render_CONNECT(const http_request& req) {
    return render(req);
}

std::shared_ptr<http_response> dispatch_render(http_resource& r, const http_request& req) {
    const std::string& m = req.get_method();
    if (m == "GET") {
        return r.render_GET(req);
    }
    if (m == "POST") {
        return r.render_POST(req);
    }
    if (m == "PUT") {
        return r.render_PUT(req);
    }
    if (m == "DELETE") {
        return r.render_DELETE(req);
    }
    if (m == "PATCH") {
        return r.render_PATCH(req);
    }
    if (m == "HEAD") {
        return r.render_HEAD(req);
    }
    if (m == "OPTIONS") {
        return r.render_OPTIONS(req);
    }
    if (m == "TRACE") {
        return r.render_TRACE(req);
    }
    if (m == "CONNECT") {
        return r.render_CONNECT(req);
    }
    return r.render(req);
}

} // namespace httpserver
