/*
 * Builds the JSON description of a command from its fields and argument list, leaving out optional
 * details that are not set, so a missing key means there is nothing to tell.
 */
#include "Commands.h"

Json::Value Command::getDescription() {
    Json::Value cmd;
    cmd["name"] = name;
    if (!description.empty()) {
        cmd["description"] = description;
    }
    for (const auto& a : args) {
        Json::Value arg;
        arg["name"] = a.name;
        arg["type"] = a.type;
        arg["description"] = a.description;
        arg["optional"] = a.optional;
        // Equal bounds mean no range: 0 and 0 write neither key, 0 and 100 write both.
        if (a.min != a.max) {
            arg["min"] = a.min;
            arg["max"] = a.max;
        }
        if (!a.contentListUrl.empty()) {
            arg["contentListUrl"] = a.contentListUrl;
            arg["allowBlanks"] = a.allowBlanks;
        } else {
            for (const auto& c : a.contents) {
                arg["contents"].append(c);
            }
        }
        if (!a.defaultValue.empty()) {
            arg["default"] = a.defaultValue;
        }
        if (a.adjustable) {
            arg["adjustable"] = true;
            if (!a.adjustableGetValueURL.empty()) {
                arg["adjustableGetValueURL"] = a.adjustableGetValueURL;
            }
        }
        // Without arguments this is not reached and "args" is absent, not an empty list.
        cmd["args"].append(arg);
    }
    return cmd;
}
