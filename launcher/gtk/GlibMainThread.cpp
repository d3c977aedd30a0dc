// The main-thread layer's GSource over the main queue.
#include "gtk/GlibMainThread.h"

namespace qavra::launcher {

struct GlibMainThread::Source {
    GSource base;
    MainQueue* queue;
};

namespace {

gboolean prepare(GSource* s, gint* timeout) {
    MainQueue* q = reinterpret_cast<GlibMainThread::Source*>(s)->queue;
    // Due timers join the queue now, even behind a box, so they keep their place among the posts.
    q->collectDue();
    auto left = q->msUntilNextWork();
    if (left && *left == 0) return TRUE;
    *timeout = left ? static_cast<gint>(std::min<std::int64_t>(*left, G_MAXINT)) : -1;
    return FALSE;
}

gboolean check(GSource* s) {
    MainQueue* q = reinterpret_cast<GlibMainThread::Source*>(s)->queue;
    q->collectDue();
    auto left = q->msUntilNextWork();
    return left && *left == 0;
}

gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<GlibMainThread::Source*>(s)->queue->dispatch();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

GlibMainThread::GlibMainThread()
    : queue_([] { return g_get_monotonic_time() / 1000; }, [this] { g_main_context_wakeup(context_); }),
      context_(g_main_context_ref(g_main_context_default())) {
    source_ = reinterpret_cast<Source*>(g_source_new(&kFuncs, sizeof(Source)));
    source_->queue = &queue_;
    // A box opened inside one of our callbacks spins a nested loop; the source must still be
    // polled there so timers that come due behind the box keep their place in the queue.
    g_source_set_can_recurse(&source_->base, TRUE);
    g_source_attach(&source_->base, context_);
}

GlibMainThread::~GlibMainThread() {
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
    g_main_context_unref(context_);
}

TimerId GlibMainThread::startTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fn) {
    TimerId id = queue_.startTimer(interval, repeating, std::move(fn));
    g_main_context_wakeup(context_);  // the loop may be sleeping on a later deadline
    return id;
}

int GlibMainThread::runModal(const std::function<int()>& box) {
    queue_.beginModal();
    int answer = box ? box() : 0;
    queue_.endModal();
    return answer;
}

}  // namespace qavra::launcher
