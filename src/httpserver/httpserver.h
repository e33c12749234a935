#pragma once

// Everything a resource or the server's owner needs.
#include "httpserver/create_webserver.h"
#include "httpserver/http_request.h"
#include "httpserver/http_resource.h"
#include "httpserver/http_response.h"
#include "httpserver/http_utils.h"
#include "httpserver/webserver.h"
