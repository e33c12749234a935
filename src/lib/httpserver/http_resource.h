#pragma once

#include <memory>

#include "http_request.h"
#include "http_response.h"

namespace httpserver {

// Base of every HTTP resource. The order of these virtual operations is part
// of the plug-in interface (plug-ins built apart derive from it): keep it.
// Every method falls back to render, which answers an empty 200.
class http_resource {
public:
    virtual ~http_resource() = default;

    virtual std::shared_ptr<http_response> render(const http_request& req);
    virtual std::shared_ptr<http_response> render_GET(const http_request& req);
    virtual std::shared_ptr<http_response> render_POST(const http_request& req);
    virtual std::shared_ptr<http_response> render_PUT(const http_request& req);
    virtual std::shared_ptr<http_response> render_HEAD(const http_request& req);
    virtual std::shared_ptr<http_response> render_DELETE(const http_request& req);
    virtual std::shared_ptr<http_response> render_TRACE(const http_request& req);
    virtual std::shared_ptr<http_response> render_OPTIONS(const http_request& req);
    virtual std::shared_ptr<http_response> render_PATCH(const http_request& req);
    virtual std::shared_ptr<http_response> render_CONNECT(const http_request& req);

protected:
    http_resource() = default;
    http_resource(const http_resource&) = default;
    http_resource& operator=(const http_resource&) = default;
};

// Calls the render operation that belongs to the method (render for others).
std::shared_ptr<http_response> dispatch_render(http_resource& resource, const http_request& req);

} // namespace httpserver
