// Dispatch of events and spans to the current subscriber, and the per-thread state
// they need: the stack of entered spans and the thread's name.
#include "logging/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "logging/subscriber.h"

namespace logging {
namespace {

struct SpanState {
  const Subscriber* subscriber;
  Level level;
  std::string target;
  SpanRecord record;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point entered;
};

std::atomic<const Subscriber*> g_global{nullptr};
thread_local const Subscriber* t_scoped = nullptr;

bool is_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

struct ThreadState {
  std::vector<const SpanState*> spans;  // innermost last
  std::string name;
};

// Events may come from destructors that run after this thread's thread-locals are
// gone (a host's static objects released at exit); the flag, trivially destructible,
// tells that the state is no longer there.
thread_local bool t_state_destroyed = false;
struct ThreadStateHolder {
  ThreadState state;
  ~ThreadStateHolder() { t_state_destroyed = true; }
};
thread_local ThreadStateHolder t_holder;

ThreadState* thread_state() { return t_state_destroyed ? nullptr : &t_holder.state; }

const Subscriber* current() {
  if (t_scoped) return t_scoped;
  return g_global.load(std::memory_order_acquire);
}

std::string_view thread_name() {
  ThreadState* state = thread_state();
  if (state == nullptr) return is_main_thread() ? "main" : "ThreadId(?)";
  if (state->name.empty()) {
    static std::atomic<uint64_t> next_id{1};
    state->name = is_main_thread() ? "main" : fmt::format("ThreadId({})", next_id++);
  }
  return state->name;
}

}  // namespace

Clock Clock::system() {
  return Clock{[] { return std::chrono::system_clock::now(); },
               [] { return std::chrono::steady_clock::now(); }};
}

Subscriber::Subscriber(Filter filter, std::vector<Layer> layers, Clock clock)
    : filter_(std::move(filter)),
      max_level_(filter_.max_level()),
      layers_(std::move(layers)),
      clock_(std::move(clock)) {}

void Subscriber::event(Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields) const {
  std::vector<const SpanRecord*> spans;
  if (const ThreadState* state = thread_state()) {
    spans.reserve(state->spans.size());
    for (const SpanState* span : state->spans) {
      if (span->subscriber == this) spans.push_back(&span->record);
    }
  }
  const EventRecord record{clock_.utc_now(), level,   thread_name(), spans,
                           target,           message, fields};
  for (const Layer& layer : layers_) layer.write(format_line(record, layer.ansi));
}

bool Subscriber::flush(std::chrono::milliseconds timeout) const {
  bool all = true;
  for (const Layer& layer : layers_) {
    if (layer.flush) all = layer.flush(timeout) && all;
  }
  return all;
}

util::Result<void, std::string> set_global_default(
    std::unique_ptr<Subscriber> subscriber) {
  const Subscriber* expected = nullptr;
  if (!g_global.compare_exchange_strong(expected, subscriber.get(),
                                        std::memory_order_acq_rel)) {
    return util::Err{
        std::string("a global default trace dispatcher has already been set")};
  }
  // Installed for the life of the process: lines may be emitted up to its very end,
  // so the subscriber (and its writer thread) is never destroyed.
  subscriber.release();
  return {};
}

bool flush(std::chrono::milliseconds timeout) {
  const Subscriber* s = g_global.load(std::memory_order_acquire);
  return s == nullptr || s->flush(timeout);
}

ScopedDefault::ScopedDefault(const Subscriber& subscriber)
    : previous_(std::exchange(t_scoped, &subscriber)) {}

ScopedDefault::~ScopedDefault() { t_scoped = previous_; }

bool enabled(Level level, std::string_view target) {
  const Subscriber* s = current();
  return s != nullptr && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const Subscriber* s = current();
  if (s == nullptr || !s->enabled(level, target)) return;
  s->event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) {
  const Subscriber* s = current();
  ThreadState* thread = thread_state();
  if (s == nullptr || thread == nullptr || !s->enabled(level, target)) return;
  auto* state = new SpanState{
      s, level, std::string(target), SpanRecord{std::string(name), {}}, {}, {}};
  state->record.fields.reserve(fields.size());
  for (const Field& f : fields) {
    state->record.fields.push_back(OwnedField{std::string(f.name), f.value});
  }
  state->created = state->entered = s->clock().monotonic_now();
  thread->spans.push_back(state);
  impl_ = state;
}

Span::~Span() {
  auto* state = static_cast<SpanState*>(impl_);
  if (state == nullptr) return;
  // The closing event is shown inside the span it closes.
  const auto now = state->subscriber->clock().monotonic_now();
  const Field timings[] = {
      {"time.busy", format_duration(now - state->entered)},
      {"time.idle", format_duration(state->entered - state->created)},
  };
  state->subscriber->event(state->level, state->target, "close", timings);
  // Spans end in reverse order on their thread; search anyway rather than trust it.
  if (ThreadState* thread = thread_state()) {
    const auto it = std::find(thread->spans.rbegin(), thread->spans.rend(), state);
    if (it != thread->spans.rend()) thread->spans.erase(std::next(it).base());
  }
  delete state;
}

void set_thread_name(std::string_view name) {
  if (ThreadState* state = thread_state()) state->name = name;
}

}  // namespace logging
