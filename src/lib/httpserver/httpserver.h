#pragma once

// Everything a resource or the server's owner needs.
#include "create_webserver.h"
#include "http_request.h"
#include "http_resource.h"
#include "http_response.h"
#include "http_utils.h"
#include "webserver.h"
