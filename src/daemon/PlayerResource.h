#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "http_resource.h"
#include "resource_table.h"

// The "/zuvd" resource: the daemon's status document, version, volume, log
// levels, warnings, sync and bridge statistics, and a few control requests.
class PlayerResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_DELETE(const httpserver::http_request& req) override;
    // Everything but a change of the volume answers from memory (a stop
    // among them); the volume goes to the mixer and the media output, whose
    // lock is held while media opens.
    static httpserver::answer_time AnswerTime(const httpserver::http_request& req);

    // Overwrite "Status", "respCode" and "Message"; other keys stay.
    static void SetOKResult(Json::Value& result, const std::string& message);
    static void SetErrorResult(Json::Value& result, int code, const std::string& message);

    void GetCurrentStatus(Json::Value& result);
};

// The daemon status document, also published as "zuvd_status".
void GetCurrentZUVDStatus(Json::Value& result);
