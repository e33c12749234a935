/*
 * Sets only the type name; everything else is inherited from the base.
 */
#include "PlaylistEntryPlugin.h"

PlaylistEntryPlugin::PlaylistEntryPlugin(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    m_type = "plugin";
}

PlaylistEntryPlugin::~PlaylistEntryPlugin() {
}
