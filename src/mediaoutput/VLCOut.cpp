/*
 * Stores the media file name and the status record it is given but plays nothing: Start and the
 * other controls return 0, and Close hands over to the base class.
 */
#include "mediaoutput/VLCOut.h"

VLCOutput::VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput) {
    m_mediaFile = mediaFilename;
    m_statusRecord = status;
}

VLCOutput::~VLCOutput() = default;

int VLCOutput::Start(int msTime) { return 0; }
int VLCOutput::Stop() { return 0; }
int VLCOutput::Process() { return 0; }
int VLCOutput::Close() { return MediaOutputBase::Close(); }
int VLCOutput::IsPlaying() { return 0; }
int VLCOutput::Restart() { return 0; }
void VLCOutput::Starting() {}
void VLCOutput::Stopped() {}
