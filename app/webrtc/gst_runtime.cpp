#include "webrtc/gst_runtime.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include "core/log.h"

#include <thread>
#include <utility>

#include <condition_variable>
#include <mutex>

namespace corvane::webrtc::gst {

namespace {

QString g_initError;

// The stop threads still running. They are detached (a pipeline that never stops must not block
// anyone), but the application waits for them, bounded, before it goes away: a thread that ends
// later would post into a QCoreApplication being destroyed.
struct StopThreads {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

StopThreads& stopThreads() {
    static StopThreads* threads = new StopThreads; // never destroyed: threads may outlive statics
    return *threads;
}

void waitOnQuit() {
    static bool hooked = false;
    QCoreApplication* app = QCoreApplication::instance();
    if (hooked || !app)
        return;
    hooked = true;
    QObject::connect(app, &QCoreApplication::aboutToQuit, app,
                     [] { waitForStopThreads(std::chrono::seconds(5)); });
}

} // namespace

bool waitForStopThreads(std::chrono::milliseconds limit) {
    StopThreads& threads = stopThreads();
    std::unique_lock lock(threads.mutex);
    const bool allEnded = threads.idle.wait_for(lock, limit, [&] { return threads.running == 0; });
    if (!allEnded)
        corvane::log(QStringLiteral("%1 media pipeline(s) still stopping at exit").arg(threads.running));
    return allEnded;
}

QString initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        GError* raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            ErrorPtr error(raw);
            g_initError = QStringLiteral("GStreamer non si avvia: %1")
                              .arg(QString::fromUtf8(error ? error->message : "errore sconosciuto"));
        }
    });
    return g_initError;
}

QString requireElements(std::initializer_list<const char*> factories) {
    if (QString error = initialize(); !error.isEmpty())
        return error;
    QStringList missing;
    for (const char* name : factories) {
        ObjectPtr<GstElementFactory> factory(gst_element_factory_find(name));
        if (!factory)
            missing << QString::fromUtf8(name);
    }
    if (missing.isEmpty())
        return {};
    return QStringLiteral("Componenti GStreamer mancanti: %1").arg(missing.join(QStringLiteral(", ")));
}

QString requirePeerConnectionElements() {
    if (QString error =
            requireElements({"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "sctpenc",
                             "sctpdec", "rtpbin", "rtph264depay", "videoconvert", "appsink", "queue"});
        !error.isEmpty())
        return error;
    if (requireElements({"avdec_h264"}).isEmpty() || requireElements({"openh264dec"}).isEmpty())
        return {};
    return QStringLiteral("Componenti GStreamer mancanti: avdec_h264 o openh264dec");
}

QString requireCaptureElements(const char* source) {
    return requireElements(
        {source, "videoconvert", "capsfilter", "queue", videoEncoderFactory(), "rtph264pay"});
}

Element makeElement(const char* factory, const char* name) {
    return Element::adopt(gst_element_factory_make(factory, name));
}

const char* videoEncoderFactory() {
    return "x264enc";
}

Element makeVideoEncoder(int bitrateKbps) {
    Element encoder = makeElement(videoEncoderFactory(), "encoder");
    if (!encoder)
        return encoder;
    // Screen content wants low delay over compression: no B-frames or look-ahead, the cheapest
    // preset (1080p30 must stay well under a core), and a key frame every two seconds so a
    // decoder that lost the start recovers even if its key-frame request is lost too.
    gst_util_set_object_arg(G_OBJECT(encoder.get()), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder.get()), "speed-preset", "ultrafast");
    g_object_set(encoder.get(), "bitrate", guint(bitrateKbps), "key-int-max", guint(60), nullptr);
    return encoder;
}

Element makeVideoDecoder() {
    Element decoder = makeElement("avdec_h264", "decoder");
    if (decoder) {
        // Frame threading holds frames back; slices keep the picture on time.
        gst_util_set_object_arg(G_OBJECT(decoder.get()), "thread-type", "slice");
    } else {
        decoder = makeElement("openh264dec", "decoder");
    }
    // A picture that cannot be decoded (the start missed, a packet lost) asks the sender for a
    // key frame instead of waiting for the next periodic one.
    if (decoder &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(decoder.get()), "automatic-request-sync-points"))
        g_object_set(decoder.get(), "automatic-request-sync-points", TRUE, nullptr);
    return decoder;
}

void postToMain(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void runOffMainThread(std::function<void()> work, std::function<void()> done,
                      std::chrono::milliseconds patience) {
    // Each piece of work gets a thread of its own: state changes to NULL can wait on one another
    // (a capture bin stopping while its pipeline stops), and on the small shared pool two of them
    // starved each other and everything else queued there (key derivation included) for good.
    // `done` runs once, on the main thread: when the work has finished, or when patience runs
    // out first, so no caller waits forever on a pipeline that will not stop.
    auto finished = std::make_shared<bool>(false);
    auto finish = [finished, done = std::move(done)] {
        if (std::exchange(*finished, true))
            return;
        done();
    };
    waitOnQuit();
    {
        std::lock_guard lock(stopThreads().mutex);
        ++stopThreads().running;
    }
    std::thread([work = std::move(work), finish]() mutable {
        work();
        postToMain(std::move(finish));
        StopThreads& threads = stopThreads();
        std::lock_guard lock(threads.mutex);
        --threads.running;
        threads.idle.notify_all();
    }).detach();
    if (patience.count() > 0) {
        postToMain([finish, finished, patience] {
            QTimer::singleShot(patience, QCoreApplication::instance(), [finish, finished]() mutable {
                if (!*finished)
                    corvane::log(
                        QStringLiteral("a media pipeline did not stop in time; going on without it"));
                finish();
            });
        });
    }
}

} // namespace corvane::webrtc::gst
