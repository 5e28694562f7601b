#include "server/http/connection_watch.h"

#include <malloc.h>
#include <sys/socket.h>

#include <utility>

namespace regserver {

struct ConnectionWatch::Node {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline{};
  Node* prev = nullptr;
  Node* next = nullptr;
  bool linked = false;  // still waiting for its head
};

namespace {
// How often deadlines are checked, and so how late a cut may come.
constexpr auto kTick = std::chrono::milliseconds(200);
// A surge worth giving memory back after: this many connections at once,
// then down to a quarter of them.
constexpr size_t kSurge = 1024;
// Nodes a block holds.
constexpr size_t kNodesABlock = 256;
// A connection closed without its head this close to its deadline was
// closed by the HTTP library's own time-out, which counts from the same
// acceptance, a moment earlier.
constexpr auto kTimeOutSlack = std::chrono::milliseconds(100);
}  // namespace

ConnectionWatch::ConnectionWatch(std::chrono::milliseconds head_limit,
                                 std::unique_ptr<ConnectionLimits> limits)
    : head_limit_(head_limit), limits_(std::move(limits)) {
  worker_.start("conn-watch", [this] { run(); });
}

ConnectionWatch::~ConnectionWatch() { worker_.stop(); }

bool ConnectionWatch::full() { return limits_ && limits_->full(); }

bool ConnectionWatch::admit(int fd, const sockaddr* peer) {
  return !limits_ || limits_->admit(fd, peer);
}

void ConnectionWatch::abandon(int fd) {
  if (limits_) limits_->abandon(fd);
}

void* ConnectionWatch::opened(int fd, const sockaddr* peer) {
  if (limits_) limits_->started(fd, peer);
  if (fd < 0) {
    Worker::Lock lock = worker_.lock();
    ++accepted_;
    return nullptr;  // not watched: its socket is unknown
  }
  const auto deadline = std::chrono::steady_clock::now() + head_limit_;
  Worker::Lock lock = worker_.lock();
  Node* n = take_node();
  n->fd = fd;
  n->deadline = deadline;
  // Deadlines come in the order of acceptance: appending keeps them sorted.
  n->prev = tail_;
  if (tail_) tail_->next = n;
  else head_ = n;
  tail_ = n;
  n->linked = true;
  ++open_;
  ++accepted_;
  if (open_ > peak_) peak_ = open_;
  return n;
}

void ConnectionWatch::unlink(Node* n) {
  if (!n->linked) return;
  if (n->prev) n->prev->next = n->next;
  else head_ = n->next;
  if (n->next) n->next->prev = n->prev;
  else tail_ = n->prev;
  n->prev = n->next = nullptr;
  n->linked = false;
}

void ConnectionWatch::head_read(void* token) {
  if (!token) return;
  Worker::Lock lock = worker_.lock();
  unlink(static_cast<Node*>(token));
}

void ConnectionWatch::closed(void* token, const sockaddr* peer) {
  if (limits_) limits_->closed(peer);
  if (!token) return;
  Node* n = static_cast<Node*>(token);
  {
    Worker::Lock lock = worker_.lock();
    if (n->linked && std::chrono::steady_clock::now() + kTimeOutSlack >= n->deadline) ++timed_out_;
    unlink(n);
    --open_;
    give_back(n);
  }
}

ConnectionWatch::Node* ConnectionWatch::take_node() {
  if (!spare_) {
    blocks_.push_back(std::make_unique<Node[]>(kNodesABlock));
    for (size_t i = 0; i < kNodesABlock; ++i) give_back(&blocks_.back()[i]);
  }
  Node* n = spare_;
  spare_ = n->next;
  *n = Node{};
  return n;
}

void ConnectionWatch::give_back(Node* n) {
  n->next = spare_;
  spare_ = n;
}

ConnectionStats ConnectionWatch::stats() {
  ConnectionStats s;
  s.refused = limits_ ? limits_->refused() : 0;
  Worker::Lock lock = worker_.lock();
  s.open = open_;
  s.accepted = accepted_;
  s.timed_out = timed_out_;
  return s;
}

void ConnectionWatch::run() {
  Worker::Lock lock = worker_.lock();
  while (!worker_.stopping()) {
    worker_.wait(lock, [] { return false; }, std::chrono::steady_clock::now() + kTick);
    const auto now = std::chrono::steady_clock::now();
    // The socket stays open until closed() has run (under this lock), so
    // the descriptor cannot be another connection's here.
    while (head_ && head_->deadline <= now) {
      Node* late = head_;
      unlink(late);
      shutdown(late->fd, SHUT_RDWR);
      ++timed_out_;
    }
    if (peak_ >= kSurge && open_ <= peak_ / 4) {
      peak_ = open_;
      lock.unlock();
      malloc_trim(0);  // the connections' buffers, freed but kept by the allocator
      lock.lock();
    }
  }
}

}  // namespace regserver
