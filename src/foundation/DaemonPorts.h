#pragma once

// The TCP port of the daemon's HTTP API, on every interface. The web
// interface, the front panel, zuvmm and the other players of a show reach
// the daemon there, so nothing else of the daemon may listen on it.
constexpr int ZUV_API_PORT = 32322;
