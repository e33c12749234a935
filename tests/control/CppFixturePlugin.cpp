// A user plug-in library for the plug-in tests: lib<name>.so exporting
// createPlugin, whose plug-in (named "cpponly") changes channel data and
// answers "/cpponly" on the API with a plain text of several lines.
#include "Plugin.h"
#include "httpserver.h"

namespace {

class LinesResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request&) override {
        return std::make_shared<httpserver::string_response>("OK\nsecond line\r\n\x1b[1mbold\x1b[0m\\n\n", 200,
                                                             "text/plain");
    }
};

class CppFixturePlugin : public ZUVPlugins::Plugin,
                         public ZUVPlugins::ChannelDataPlugin,
                         public ZUVPlugins::APIProviderPlugin {
public:
    CppFixturePlugin() : Plugin("cpponly") {}
    void modifyChannelData(int, uint8_t* data) override { data[0] = 0x5a; }
    void registerApis(httpserver::webserver* server) override { server->register_resource("/cpponly", &m_lines, true); }
    void unregisterApis(httpserver::webserver* server) override { server->unregister_resource("/cpponly"); }

private:
    LinesResource m_lines;
};

} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new CppFixturePlugin();
}
