#pragma once

// Owning handles for the GStreamer and GLib objects this folder uses, so that no early return
// can leak a reference. Private to app/webrtc.

// webrtcbin's library is marked unstable API; we build against the one version we ship with.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

namespace corvane::webrtc::gst {

struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            gst_object_unref(object);
    }
};
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};
struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct StructureFree {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
struct PromiseUnref {
    void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct SampleUnref {
    void operator()(GstSample* s) const { gst_sample_unref(s); }
};
struct SdpMessageFree {
    void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct CharFree {
    void operator()(gchar* s) const { g_free(s); }
};
struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct IteratorFree {
    void operator()(GstIterator* it) const { gst_iterator_free(it); }
};

// A GstObject (element, pad, bus, plugin feature) we hold one reference to.
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, CharFree>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using IteratorPtr = std::unique_ptr<GstIterator, IteratorFree>;

// A shared handle to an element: copies take their own reference, so work that outlives its
// owner (a pipeline stopped off the main thread) keeps the element alive.
class Element {
public:
    Element() = default;
    // Takes over a reference the caller owns; a floating reference is sunk first.
    static Element adopt(GstElement* element) {
        Element e;
        if (element && g_object_is_floating(element))
            gst_object_ref_sink(element); // the floating reference becomes ours
        e.m_element = element;
        return e;
    }
    // Takes a new reference to an element someone else owns.
    static Element ref(GstElement* element) {
        Element e;
        e.m_element = element ? GST_ELEMENT(gst_object_ref(element)) : nullptr;
        return e;
    }
    Element(const Element& other)
        : m_element(other.m_element ? GST_ELEMENT(gst_object_ref(other.m_element)) : nullptr) {}
    Element(Element&& other) noexcept : m_element(other.m_element) { other.m_element = nullptr; }
    Element& operator=(Element other) noexcept {
        std::swap(m_element, other.m_element);
        return *this;
    }
    ~Element() {
        if (m_element)
            gst_object_unref(m_element);
    }
    GstElement* get() const { return m_element; }
    explicit operator bool() const { return m_element != nullptr; }

private:
    GstElement* m_element = nullptr;
};

} // namespace corvane::webrtc::gst
