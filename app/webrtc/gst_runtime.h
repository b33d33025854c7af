#pragma once

// Process-wide GStreamer set-up and the few helpers every part of the WebRTC layer shares.
// Private to app/webrtc.

#include "webrtc/gst_handles.h"

#include <QString>

#include <chrono>
#include <functional>
#include <initializer_list>

namespace corvane::webrtc::gst {

// Initialises GStreamer the first time it is called, from any thread. Empty when GStreamer is
// usable, otherwise the reason.
QString initialize();

// Empty when GStreamer is initialised and every named element factory exists, otherwise a text
// naming what is missing.
QString requireElements(std::initializer_list<const char*> factories);
// Elements a peer connection needs: ICE, DTLS, SCTP, RTP and the receiving video chain.
QString requirePeerConnectionElements();
// Elements a screen capture needs: the screen source (X capture unless named), conversion, the
// encoder and the payloader.
QString requireCaptureElements(const char* source = "ximagesrc");

// A new element, or an empty handle when the factory is missing.
Element makeElement(const char* factory, const char* name = nullptr);

// The H.264 encoder used for screen content, tuned for latency. The one place that decides the
// encoder: its caps filter downstream pins the profile to what browsers accept.
Element makeVideoEncoder(int bitrateKbps);
const char* videoEncoderFactory();
// The H.264 decoder of received video (libav when present, OpenH264 otherwise).
Element makeVideoDecoder();

// Runs `work` on the Qt main thread, later, in the order of calls from one thread. Dropped when
// the application object is already gone.
void postToMain(std::function<void()> work);

// Runs blocking GStreamer work (a state change to NULL) on a thread of its own, then `done` on the
// main thread; with a patience, `done` runs after that long at the latest, even if the work has
// not returned.
void runOffMainThread(std::function<void()> work, std::function<void()> done,
                      std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

// Waits until every thread runOffMainThread started has ended, at most `limit`; false when some
// still run. Called on QCoreApplication::aboutToQuit with a few seconds of patience.
bool waitForStopThreads(std::chrono::milliseconds limit);

} // namespace corvane::webrtc::gst
