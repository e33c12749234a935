# Upward includes still granted: each is debt, a lower folder that still
# knows a higher one, to be replaced by a small interface the higher one
# implements. Remove a grant together with its lines in
# tests/layers/pending_upward.txt once the include is gone; the build and the
# layer check then refuse the include again.
zuv_pending_upward(zuv_control daemon HEADER)  # gpio.h -> mainloop.h, Sensors.h -> mainloop.h
zuv_pending_upward(zuv_media sync)  # SDLOut.cpp -> MultiSync.h, VLCOut.cpp -> MultiSync.h, mediaoutput.cpp -> MultiSync.h
zuv_pending_upward(zuv_media control)  # mediaoutput.cpp -> PluginManager.h
zuv_pending_upward(zuv_outputs_core control)  # ChannelOutputSetup.cpp -> PluginManager.h
zuv_pending_upward(zuv_outputs_core daemon HEADER)  # OutputMonitor.h -> mainloop.h
zuv_pending_upward(zuv_outputs_core overlays)  # PixelStringOverlayModels.cpp -> PixelOverlay.h, channeloutputthread.cpp -> PixelOverlay.h
zuv_pending_upward(zuv_outputs_core channeltester)  # channeloutputthread.cpp -> ChannelTester.h
zuv_pending_upward(zuv_outputs_core sync)  # channeloutputthread.cpp -> MultiSync.h
zuv_pending_upward(zuv_outputs_core media)  # channeloutputthread.cpp -> SDLOut.h
zuv_pending_upward(zuv_outputs_core playback)  # channeloutputthread.cpp -> Sequence.h, channeloutputthread.cpp -> effects.h
zuv_pending_upward(zuv-co-FBMatrix overlays)  # FBMatrix.cpp -> PixelOverlay.h
zuv_pending_upward(zuv-co-ModelPixelStrings overlays)  # ModelPixelStrings.cpp -> PixelOverlay.h
zuv_pending_upward(zuv_outputs_display overlays HEADER)  # OverlayModelOutput.cpp -> PixelOverlay.h, OverlayModelOutput.h -> PixelOverlayModel.h
zuv_pending_upward(zuv-co-VirtualDisplay overlays)  # VirtualDisplay.cpp -> PixelOverlay.h
zuv_pending_upward(zuv_udpoutput playback)  # ArtNet.cpp -> e131bridge.h
zuv_pending_upward(zuv_colorlight overlays)  # ColorLight5a75Output.cpp -> PixelOverlay.h
zuv_pending_upward(zuv_mqttoutput control)  # MQTTOutput.cpp -> mqtt.h
zuv_pending_upward(zuv_overlays playback)  # EffectCommands.cpp -> Sequence.h, EffectCommands.cpp -> effects.h, PixelOverlayModel.cpp -> Sequence.h, PixelOverlayModel.cpp -> effects.h
zuv_pending_upward(zuv_overlays control)  # PixelOverlayModel.cpp -> PluginManager.h
zuv_pending_upward(zuv_effectlib media)  # AudioFeed.cpp -> SDLOut.h
zuv_pending_upward(zuv_effectlib overlays)  # StripAdapter.cpp -> PixelOverlayModel.h
zuv_pending_upward(zuv_platform_net daemon HEADER)  # NetworkMonitor.h -> mainloop.h
zuv_pending_upward(zuv_playback sync)  # Sequence.cpp -> MultiSync.h, SequenceProcessing.cpp -> MultiSync.h
zuv_pending_upward(zuv_playback player)  # Sequence.cpp -> Player.h, Sequence.cpp -> PlayerStatus.h
zuv_pending_upward(zuv_playback control)  # SequenceProcessing.cpp -> PluginManager.h
zuv_pending_upward(zuv_playback daemon HEADER)  # e131bridge.h -> mainloop.h
zuv_pending_upward(zuv_player schedule)  # PlaylistCommands.cpp -> Scheduler.h
zuv_pending_upward(zuv_player sync)  # PlaylistEntryBoth.cpp -> MultiSync.h, PlaylistEntryMedia.cpp -> MultiSync.h
zuv_pending_upward(zuv_player control)  # PlaylistEntryBranch.cpp -> mqtt.h, PlaylistEntryMedia.cpp -> PluginManager.h, PlaylistRunning.cpp -> PluginManager.h
zuv_pending_upward(zuv_plugin_api daemon HEADER)  # Plugin.h -> mainloop.h
zuv_pending_upward(zuv_services services/commands)  # Timers.cpp -> Commands.h
zuv_pending_upward(zuv_commands overlays)  # BuiltInCommands.cpp -> EffectCommands.h
zuv_pending_upward(zuv_commands media)  # BuiltInCommands.cpp -> MediaCommands.h
zuv_pending_upward(zuv_commands player)  # BuiltInCommands.cpp -> PlaylistCommands.h
zuv_pending_upward(zuv_commands sync)  # BuiltInCommands.cpp -> RemoteCommands.h, CommandManager.cpp -> MultiSync.h
zuv_pending_upward(zuv_sync control)  # MultiSyncReceive.cpp -> PluginManager.h, MultiSyncReceive.cpp -> VortanHardware.h, MultiSyncReceive.cpp -> command.h
