/*
 * Shows a picture, given as a file or drawn at random from a directory tree, on a pixel overlay
 * model. Pictures are prepared ahead: ImageLoop::request() asks for one, prepareNext() puts it
 * into m_buffer, and StartPlaying or Process draws it. m_prepared goes from Pending to Ready or
 * Nothing, and drawing sets it back to Pending and asks for the next picture. m_lock guards this
 * state together with the buffer and the file names that belong to it.
 */
#include "PlaylistEntryImage.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "ImagePreparation.h"
#include "PixelOverlay.h"
#include "PlaylistEntryConfig.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Files of a directory shown as pictures; anything else there (notes,
// thumbnail databases, sockets) is passed over.
bool isImageName(const std::filesystem::path& path) {
    static const char* const EXTENSIONS[] = { ".png", ".jpg",  ".jpeg", ".jpe", ".gif", ".bmp",
                                              ".tif", ".tiff", ".webp", ".ppm", ".pgm", ".pnm" };
    std::string ext = path.extension().string();
    // "A.JPG" becomes ".jpg" and matches. The unsigned char parameter matters, because tolower is
    // undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return std::any_of(std::begin(EXTENSIONS), std::end(EXTENSIONS), [&](const char* e) { return ext == e; });
}

// After the last "/", unless that is the only one and comes first.
std::string shortName(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    // In "/tmp/a.png" the last slash is at 4, which gives "a.png"; in "/a.png" it is at 0 and the
    // name stays whole.
    return slash == std::string::npos || slash == 0 ? name : name.substr(slash + 1);
}

} // namespace

// The seed mixes the object's address with the time, so that entries made in the same second still
// draw in different orders.
PlaylistEntryImage::PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry),
    m_cacheDir(getZUVMediaDir() + "/cache"),
    m_seed((unsigned int)((uintptr_t)this + (uintptr_t)time(nullptr))) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryImage::PlaylistEntryImage()\n");
    m_type = "image";
}

PlaylistEntryImage::~PlaylistEntryImage() {
    if (m_registered) {
        // Comes first, so that the loop lets go of the entry before it is taken apart.
        ImageLoop::remove(this);
    }
    // Only a model that Init found disabled is cleared and switched off again. It is looked up
    // anew by name, since it may be gone by now.
    if (m_registered && m_savedState == PixelOverlayState::Disabled) {
        if (PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(m_modelName)) {
            model->clear();
            model->setState(PixelOverlayState::Disabled);
        }
    }
}

bool PlaylistEntryImage::Init(Json::Value& config) {
    m_modelName = EntryConfig::text(config, "modelName").value_or("");
    if (m_modelName.empty()) {
        LogErr(VB_PLAYLIST, "Empty Pixel Overlay Model name\n");
        return false;
    }
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(m_modelName);
    if (!model) {
        LogErr(VB_PLAYLIST, "Invalid Pixel Overlay Model: '%s'\n", m_modelName.c_str());
        WarningHolder::AddWarningTimeout("Image entry skipped: no overlay model named '" + m_modelName + "'", 60);
        return false;
    }
    // Asked before the model is touched: a dropped entry leaves it as it was.
    auto path = EntryConfig::text(config, "imagePath");
    if (!path) {
        LogErr(VB_PLAYLIST, "Missing imagePath\n");
        return false;
    }
    m_imagePath = *path;
    m_imageFullPath = startsWith(m_imagePath, "/") ? m_imagePath : getZUVMediaDir() + "/images/" + m_imagePath;

    m_modelWidth = model->getWidth();
    m_modelHeight = model->getHeight();
    m_savedState = model->getState();
    if (m_savedState == PixelOverlayState::Disabled) {
        model->setState(PixelOverlayState::Enabled);
    }

    // Done before the entry joins ImageLoop, because prepareNext() uses the file list without
    // m_lock.
    buildFileList();
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Three bytes per pixel: a model of 64 x 32 takes 6144. The cast makes the whole product a
        // size_t, so it does not overflow an int.
        m_buffer.assign((size_t)m_modelWidth * m_modelHeight * 3, 0);
        m_prepared = Prepared::Pending;
        m_drawn = false;
    }
    // A second Init does not add the entry again, and the destructor removes it only when this
    // flag is set.
    if (!m_registered) {
        m_registered = true;
        ImageLoop::add(this);
    }
    // Asked for now, so that the first picture may be ready by the time the entry starts.
    ImageLoop::request(this);
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryImage::StartPlaying() {
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    std::unique_lock<std::mutex> l(m_lock);
    // Every pass shows a picture of its own: the entry finishes once this
    // pass has drawn, not at once because an earlier pass did.
    m_drawn = false;
    if (m_prepared == Prepared::Nothing) {
        // skip() takes m_lock itself, and a std::mutex must not be locked twice by one thread.
        l.unlock();
        skip("Image entry skipped: no picture to show from " + m_imageFullPath);
        return 0;
    }
    if (m_prepared == Prepared::Ready) {
        if (!draw()) {
            l.unlock();
            skip("Image entry skipped: overlay model '" + m_modelName + "' is gone");
            return 0;
        }
    } else {
        // No picture yet: the entry starts all the same, and Process draws once it is there.
        l.unlock();
        ImageLoop::request(this);
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryImage::Process() {
    std::unique_lock<std::mutex> l(m_lock);
    // The m_drawn test matters: after a draw in StartPlaying the next picture may already be
    // Ready, and it has to wait for the next pass.
    if (m_prepared == Prepared::Ready && !m_drawn && !draw()) {
        l.unlock();
        skip("Image entry skipped: overlay model '" + m_modelName + "' is gone");
        return PlaylistEntryBase::Process();
    }
    if (m_drawn) {
        l.unlock();
        FinishPlay();
    } else if (m_prepared == Prepared::Nothing) {
        l.unlock();
        skip("Image entry skipped: no picture to show from " + m_imageFullPath);
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryImage::Stop() {
    FinishPlay();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryImage::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Image Path     : %s\n", m_imagePath.c_str());
    LogDebug(VB_PLAYLIST, "Image Full Path: %s\n", m_imageFullPath.c_str());
    LogDebug(VB_PLAYLIST, "Model Name     : %s\n", m_modelName.c_str());
}

Json::Value PlaylistEntryImage::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["imagePath"] = m_imagePath;
    result["modelName"] = m_modelName;
    std::lock_guard<std::mutex> l(m_lock);
    // The file on the model now, not the one prepared ahead.
    result["imageFilename"] = shortName(m_shownFile);
    return result;
}

// The caller holds m_lock. False means that the model no longer exists; nothing has changed then,
// and the prepared picture stays Ready.
bool PlaylistEntryImage::draw() {
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(m_modelName);
    if (!model) {
        LogErr(VB_PLAYLIST, "Invalid Pixel Overlay Model: '%s'\n", m_modelName.c_str());
        return false;
    }
    model->setData(m_buffer.data());
    m_shownFile = m_preparedFile;
    m_drawn = true;
    // Gives the buffer free: once the caller releases the lock, prepareNext() may fill it with the
    // next picture.
    m_prepared = Prepared::Pending;
    ImageLoop::request(this);
    return true;
}

// Ends the entry with a log line and a warning; call it without m_lock. Nothing then turns back
// into Pending with a new request, because StartPlaying would otherwise skip each later pass
// without another try.
void PlaylistEntryImage::skip(const std::string& why) {
    LogWarn(VB_PLAYLIST, why + "\n");
    WarningHolder::AddWarningTimeout(why, 60);
    FinishPlay();
    // The folder may have been filled, or the next file may be readable.
    std::lock_guard<std::mutex> l(m_lock);
    if (m_prepared == Prepared::Nothing) {
        m_prepared = Prepared::Pending;
        ImageLoop::request(this);
    }
}

// A file gives a list of one, a directory the pictures anywhere below it, and any other path an
// empty list.
void PlaylistEntryImage::buildFileList() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryImage::SetFileList()\n");
    m_fileList.clear();
    // The path the file names: one that holds a NUL names no file (the part
    // before the NUL would be read).
    if (HoldsNul(m_imageFullPath)) {
        return;
    }
    namespace fs = std::filesystem;
    // With an error_code these calls report a failure instead of throwing. An error during the
    // walk ends it and keeps the names found so far.
    std::error_code ec;
    const fs::path root(m_imageFullPath);
    if (fs::is_regular_file(root, ec)) {
        m_fileList.push_back(m_imageFullPath);
        return;
    }
    if (!fs::is_directory(root, ec)) {
        return;
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A code of its own, so that an item whose type cannot be read is passed over without
        // ending the walk.
        std::error_code typeError;
        if (it->is_regular_file(typeError) && isImageName(it->path())) {
            m_fileList.push_back(it->path().string());
        }
    }
    LogDebug(VB_PLAYLIST, "%d images in directory\n", (int)m_fileList.size());
}

// Draws without putting back: a picked name leaves the list, so no picture comes again before the
// list is used up and built anew. An empty result means that the rebuilt list had nothing in it.
std::string PlaylistEntryImage::nextFile() {
    for (;;) {
        if (m_fileList.empty()) {
            buildFileList();
            if (m_fileList.empty()) {
                LogWarn(VB_PLAYLIST, "No files found in GetNextFile()\n");
                return "";
            }
        }
        // The list is not empty here, so the modulo is defined; a draw of 7 with 3 names gives
        // index 1.
        const size_t index = (size_t)rand_r(&m_seed) % m_fileList.size();
        std::string name = m_fileList[index];
        m_fileList.erase(m_fileList.begin() + (long)index);
        // A file deleted since the list was built is dropped, and another one is drawn.
        if (FileExists(name)) {
            LogDebug(VB_PLAYLIST, "GetNextFile() = %s\n", name.c_str());
            return name;
        }
    }
}

void PlaylistEntryImage::prepareNext() {
    // A file that cannot be read gives way to the next one of the folder,
    // a few times at most, so that one bad file does not blank a show.
    constexpr int ATTEMPTS = 8;
    {
        // Asked twice while one picture was on its way: it waits to be shown.
        std::lock_guard<std::mutex> l(m_lock);
        if (m_prepared == Prepared::Ready) {
            return;
        }
    }
    std::vector<std::string> failed;
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        const std::string file = nextFile();
        // A failed name can only come round again after the list was rebuilt, so the rest has been
        // tried. With a single broken file the second turn stops here.
        if (file.empty() || std::find(failed.begin(), failed.end(), file) != failed.end()) {
            break;
        }
        {
            std::lock_guard<std::mutex> l(m_lock);
            // The usual case for a path that names one file: after the first show it is not
            // prepared again.
            if (file == m_preparedFile) {
                // The buffer still holds it.
                m_prepared = Prepared::Ready;
                return;
            }
        }
        // Prepared in a local vector without the lock, so that StartPlaying and Process need not
        // wait for it. The swap, the name and the state then change under one lock, so draw()
        // cannot pair a picture with another file's name.
        std::vector<uint8_t> picture;
        if (ImagePreparation::prepare(file, m_cacheDir, m_modelWidth, m_modelHeight, picture)) {
            std::lock_guard<std::mutex> l(m_lock);
            m_buffer.swap(picture);
            m_preparedFile = file;
            m_prepared = Prepared::Ready;
            return;
        }
        failed.push_back(file);
    }
    // Reached with no file left, a repeated name or eight failures. Nothing makes the next
    // StartPlaying or Process skip the entry.
    std::lock_guard<std::mutex> l(m_lock);
    m_prepared = Prepared::Nothing;
}
