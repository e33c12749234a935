/*
 * Builds a UDP target from this output's configuration and hands it to the process-wide UDP
 * output, so no frame is sent from here. All the work happens once in Init: it creates the target,
 * replaces the target's address warning with one that names this output, then registers it.
 * Without a UDP output, nothing is created and only an error and a warning remain.
 */
#include "GenericUDPOutput.h"

#include "ChannelOutputPluginOf.h"
#include "GenericUDPOutputData.h"
#include "UDPOutput.h"
#include "Warnings.h"
#include "log.h"

GenericUDPOutput::GenericUDPOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
}

GenericUDPOutput::~GenericUDPOutput() {
}

int GenericUDPOutput::Init(Json::Value config) {
    if (UDPOutput::INSTANCE) {
        Json::Value target = config;
        if (target.isObject()) {
            target.removeMember("type");
        }
        // Init keeps no pointer to the target once addOutput has received it.
        auto* data = new GenericUDPOutputData(target);
        // The target's warning names only the address: say which output and
        // file it is.
        const std::string& file = GetConfigFile();
        const std::string named =
            "GenericUDP output" + (data->description.empty() ? "" : " " + data->description) +
            (GetConfigEntry() > 0 ? " of channelOutputs entry " + std::to_string(GetConfigEntry()) : "") +
            (file.empty() ? std::string() : " in " + file);
        std::string warning;
        // A missing address is tested first, so one target never gets both warnings.
        if (data->AddressMissing()) {
            // Instead of the target's own words.
            WarningHolder::RemoveWarning(data->NoAddressWarning());
            warning = named + ": no \"address\" - not sent to; add the address of its receiver";
        } else if (data->AddressUnresolved()) {
            // The target's own words, with which output it is.
            const std::string own = UDPOutputData::UnresolvedWarning(data->address);
            // Removal goes by the text itself, so the same helper that words the target's warning
            // has to build the string here.
            WarningHolder::RemoveWarning(own);
            warning = own + " to " + named;
            std::string host;
            std::string port;
            if (UDPOutputData::SplitPort(data->address, host, port)) {
                // Compared as text: an address written as host:5000 with port 5000 is told to drop
                // the suffix, while with port 0 it is told to move 5000 into "port".
                warning += std::to_string(data->port) == port
                               ? "; its \"port\" holds " + port + " already: write the address alone, " + host
                               : "; the port goes in its \"port\": write the address alone, " + host + ", and " + port +
                                     " in \"port\"";
            }
        }
        if (!warning.empty()) {
            LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
            WarningHolder::AddWarning(warning);
        }
        UDPOutput::INSTANCE->addOutput(data);
    } else {
        LogErr(VB_CHANNELOUT, "GenericUDPOutput Requires the UDP outputs to be enabled\n");
        WarningHolder::AddWarning("GenericUDP output: the UDP outputs must be enabled for it to send");
    }
    return ChannelOutput::Init(config);
}

// The buffer is ignored because the registered target picks up its channels in its own
// PrepareData.
int GenericUDPOutput::SendData(unsigned char*) {
    return 1;
}

void GenericUDPOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

int GenericUDPOutput::Close() {
    return ChannelOutput::Close();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(GenericUDPPlugin, "GenericUDP", GenericUDPOutput)
