/*
 * Renders the graph's blocks on several threads with the same result as the plain order.
 * buildGraph turns the render order and sends into tasks, with edges from each sender to its
 * consumers and from each drawer to the next drawer of the same draw stream. Two RowSlots let the
 * next row start while the current one finishes: a task waits on its own task in the row before,
 * and a stream's first drawer waits on that stream's last drawer. Ready tasks sit in ready_ under
 * mutex_. Workers and the calling thread pop a task, run it unlocked, then finish it under the
 * lock to release the tasks that depend on it.
 */
#include "engine/render_scheduler.h"

#include <algorithm>
#include <cstring>

namespace qm {

RenderScheduler::RenderScheduler(DeviceGraph& graph, const MasterCursor& song, int threads) : graph_(graph) {
  buildGraph();
  if (!usable_) return;
  // Rows in flight get buffers for the longest row the master table reaches,
  // not two seconds: a second set of two-second buffers would double the
  // mix buffers' memory.
  MasterCursor clock = song;
  // Steps a copy of the clock to the end of the table and keeps the longest row it sees.
  capacityFrames_ = clock.samplesPerRow;
  while (clock.songRow < clock.table.rows) {
    clock.advance();
    capacityFrames_ = std::max(capacityFrames_, clock.samplesPerRow);
  }
  if (capacityFrames_ > kMaxBlockFrames) {  // rows the engine itself cannot mix
    usable_ = false;
    return;
  }
  const size_t devices = static_cast<size_t>(graph_.size());
  // Gives each slot per-node counters and per-device send states and buffer pointers.
  for (RowSlot& slot : slots_) {
    slot.waiting.assign(nodes_.size(), 0);
    slot.done.assign(nodes_.size(), 0);
    slot.sent.assign(devices, BlockOutput::kNothing);
    slot.buffers.assign(devices, nullptr);
    slot.storage.resize(devices);
  }
  // At most two rows of tasks can be ready at once.
  ready_.reserve(2 * nodes_.size());
  // Starts threads - 1 workers; the calling thread helps as the last one.
  for (int t = 1; t < threads; ++t) workers_.emplace_back([this] { workerLoop(); });
}

RenderScheduler::~RenderScheduler() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a worker cannot check the flag and then sleep through the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void RenderScheduler::buildGraph() {
  const int n = graph_.size();
  const std::span<const uint8_t> order = graph_.renderOrder();
  // The render order must name every device.
  if (n < 1 || order.size() != static_cast<size_t>(n)) return;
  // Every device once, the master last: the order the image check demands.
  std::vector<int> position(static_cast<size_t>(n), -1);
  for (int k = 0; k < n; ++k) {
    const int d = order[static_cast<size_t>(k)];
    // A device number that is out of range or appears twice leaves the scheduler unusable.
    if (d >= n || position[static_cast<size_t>(d)] >= 0) return;
    position[static_cast<size_t>(d)] = k;
  }
  if (order[static_cast<size_t>(n - 1)] != 0) return;

  nodeOfDevice_.assign(static_cast<size_t>(n), -1);
  for (int k = 0; k + 1 < n; ++k) {
    const int d = order[static_cast<size_t>(k)];
    if (!graph_.device(d)) continue;  // renders nothing, sends nothing
    Node node;
    node.device = d;
    nodeOfDevice_[static_cast<size_t>(d)] = static_cast<int>(nodes_.size());
    nodes_.push_back(node);
  }
  Node master;
  master.master = true;
  // The master's task comes last and stands for device 0.
  nodeOfDevice_[0] = static_cast<int>(nodes_.size());
  nodes_.push_back(master);

  // Inputs in the plain mixer's order: by the sender's place, then the send's.
  for (const Node& from : nodes_) {
    if (from.master) continue;
    for (const DeviceGraph::Send& send : graph_.sendsFrom(from.device)) {
      const int to = nodeOfDevice_[static_cast<size_t>(send.destination)];
      // A send to a device with no task adds to a buffer nobody reads.
      if (to < 0) continue;
      // A device that sends to itself changes the block its later sends
      // read: only the plain order gets that right.
      if (send.destination == from.device) return;
      // A send that reaches back in the order lands after its destination
      // rendered and sent, in a buffer nobody reads before the next block
      // clears it: it changes nothing.
      if (send.destination != 0 &&
          position[static_cast<size_t>(send.destination)] < position[static_cast<size_t>(from.device)])
        continue;
      nodes_[static_cast<size_t>(to)].inputs.push_back({from.device, send.gain});
    }
  }
  // Each source–consumer pair counts once, even when several sends join them, because finishTask
  // releases each consumer once.
  for (size_t i = 0; i < nodes_.size(); ++i)
    for (const Input& input : nodes_[i].inputs) {
      Node& source = nodes_[static_cast<size_t>(nodeOfDevice_[static_cast<size_t>(input.source)])];
      if (std::find(source.consumers.begin(), source.consumers.end(), static_cast<int>(i)) == source.consumers.end()) {
        source.consumers.push_back(static_cast<int>(i));
        nodes_[i].inRowDependencies += 1;
      }
    }

  // The chains of drawers, in render order.
  for (int stream = 0; stream < kDrawStreamCount; ++stream) {
    int previous = -1;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      Node& node = nodes_[i];
      node.chainNext[stream] = -1;
      if (node.master) continue;
      const uint8_t streams = graph_.device(node.device)->drawStreams();
      if (!(streams & (1u << stream))) continue;
      if (previous >= 0) {
        nodes_[static_cast<size_t>(previous)].chainNext[stream] = static_cast<int>(i);
        node.inRowDependencies += 1;
      } else {
        firstDrawer_[stream] = static_cast<int>(i);
      }
      previous = static_cast<int>(i);
    }
    // -1 when no device draws from the stream.
    lastDrawer_[stream] = previous;
  }
  usable_ = true;
}

void RenderScheduler::useStorage(RowSlot& slot) {
  for (size_t d = 0; d < slot.buffers.size(); ++d) {
    ZeroedArray<float>& buffer = slot.storage[d];
    // Allocated the first time only, with 2 × capacityFrames_ floats, and reused after that.
    if (buffer.size() == 0) buffer.allocate(2 * static_cast<size_t>(capacityFrames_));
    slot.buffers[d] = buffer.data();
  }
}

// The caller holds mutex_. The other slot, if still active, holds the row before.
void RenderScheduler::launchRow(int slotIndex, int32_t row, int32_t songRow, int frames, bool tick) {
  RowSlot& slot = slots_[slotIndex];
  const RowSlot& before = slots_[1 - slotIndex];
  slot.active = true;
  slot.row = row;
  slot.songRow = songRow;
  slot.frames = frames;
  slot.tick = tick;
  // The row is finished when every task has run.
  slot.pending = static_cast<int>(nodes_.size());
  std::fill(slot.done.begin(), slot.done.end(), 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    int waiting = nodes_[i].inRowDependencies;
    // The row before, while still in flight: the node's own task, and the
    // last drawer of a stream for its first drawer.
    if (before.active) {
      if (!before.done[i]) waiting += 1;
      for (int stream = 0; stream < kDrawStreamCount; ++stream)
        if (firstDrawer_[stream] == static_cast<int>(i) && lastDrawer_[stream] != static_cast<int>(i) &&
            !before.done[static_cast<size_t>(lastDrawer_[stream])])
          waiting += 1;
    }
    slot.waiting[i] = waiting;
  }
  // Tasks are made ready only after every count is set, so a task cannot be released before its
  // own count exists.
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (slot.waiting[i] == 0) makeReady(slotIndex, static_cast<int>(i));
}

void RenderScheduler::makeReady(int slot, int node) {
  ready_.emplace_back(slot, node);
  wake_.notify_one();
}

// Uses a linear scan; `row` is the launch count, so older rows come first.
bool RenderScheduler::popReady(int* slot, int* node) {
  if (ready_.empty()) return false;
  // The oldest row first, and within it the earliest in the render order:
  // the synthesizers at the head of the order carry the longest chains.
  size_t best = 0;
  for (size_t k = 1; k < ready_.size(); ++k) {
    const auto& a = ready_[k];
    const auto& b = ready_[best];
    const int32_t rowA = slots_[a.first].row, rowB = slots_[b.first].row;
    if (rowA < rowB || (rowA == rowB && a.second < b.second)) best = k;
  }
  *slot = ready_[best].first;
  *node = ready_[best].second;
  ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(best));
  return true;
}

void RenderScheduler::finishTask(int slotIndex, int node) {
  RowSlot& slot = slots_[slotIndex];
  RowSlot& next = slots_[1 - slotIndex];
  // The extra waits added by launchRow exist only when the other slot holds the next row.
  const bool nextWaits = next.active && next.row == slot.row + 1;
  slot.done[static_cast<size_t>(node)] = 1;
  slot.pending -= 1;
  const Node& n = nodes_[static_cast<size_t>(node)];
  for (int consumer : n.consumers)
    if (--slot.waiting[static_cast<size_t>(consumer)] == 0) makeReady(slotIndex, consumer);
  for (int stream = 0; stream < kDrawStreamCount; ++stream) {
    const int following = n.chainNext[stream];
    if (following >= 0 && --slot.waiting[static_cast<size_t>(following)] == 0) makeReady(slotIndex, following);
    // This row's last drawer releases the next row's first drawer.
    if (nextWaits && lastDrawer_[stream] == node && firstDrawer_[stream] != node &&
        --next.waiting[static_cast<size_t>(firstDrawer_[stream])] == 0)
      makeReady(1 - slotIndex, firstDrawer_[stream]);
  }
  if (nextWaits && --next.waiting[static_cast<size_t>(node)] == 0) makeReady(1 - slotIndex, node);
  // Wakes helpUntilDone so it sees that pending has reached zero.
  if (slot.pending == 0) wake_.notify_all();
}

void RenderScheduler::runTask(int slotIndex, int nodeIndex) {
  RowSlot& slot = slots_[slotIndex];
  const Node& node = nodes_[static_cast<size_t>(nodeIndex)];
  const size_t values = 2 * static_cast<size_t>(slot.frames);
  const size_t d = static_cast<size_t>(node.device);
  float* block = slot.buffers[d];
  // tick is false in mixBlock because Engine::startRow has already ticked the devices.
  if (!node.master && slot.tick) graph_.device(node.device)->tick();
  BlockInput input = BlockInput::kNone;
  // Inputs are summed in the plain mixer's order, so the float sums match bit for bit.
  for (const Input& from : node.inputs) {
    const size_t source = static_cast<size_t>(from.source);
    DeviceGraph::addSend(input, block, slot.buffers[source], slot.sent[source], from.gain, values);
  }
  if (node.master) {
    // The master block is zeroed when nothing was sent to it.
    if (input != BlockInput::kWritten) std::memset(block, 0, values * sizeof(float));
    return;
  }
  slot.sent[d] = graph_.renderBlock(d, slot.songRow, input, block, slot.frames);
}

bool RenderScheduler::runOneReady(std::unique_lock<std::mutex>& lock) {
  int slot, node;
  if (!popReady(&slot, &node)) return false;
  // Runs the task unlocked so other threads can pop tasks meanwhile.
  lock.unlock();
  runTask(slot, node);
  lock.lock();
  finishTask(slot, node);
  return true;
}

void RenderScheduler::helpUntilDone(int slotIndex) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (slots_[slotIndex].pending > 0)
    if (!runOneReady(lock)) wake_.wait(lock);
  // Marked inactive so the next launch into the other slot adds no waits on this row.
  slots_[slotIndex].active = false;
}

void RenderScheduler::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Drains ready tasks before checking stopping_.
    if (runOneReady(lock)) continue;
    if (stopping_) return;
    wake_.wait(lock);
  }
}

void RenderScheduler::mixBlock(float* out, int frames, int32_t songRow) {
  RowSlot& slot = slots_[0];
  // Points slot 0 at the graph's own mix buffers, so the results land where mixBuffer reads them.
  for (size_t d = 0; d < slot.buffers.size(); ++d) slot.buffers[d] = graph_.mixBuffer(static_cast<int>(d));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // rowsLaunched_ only grows, which keeps popReady's row order true across calls.
    launchRow(0, rowsLaunched_++, songRow, frames, false);
  }
  helpUntilDone(0);
  std::memcpy(out, slot.buffers[0], 2 * static_cast<size_t>(frames) * sizeof(float));
}

bool RenderScheduler::renderRows(int32_t rows, MasterCursor& clock, const BlockSink& sink) {
  if (rows <= 0) return true;
  // Two rows in flight need separate storage, so the graph's mix buffers are not used here.
  for (RowSlot& slot : slots_) useStorage(slot);
  uint8_t volume[2] = {};
  auto launch = [&](int32_t row) {
    const int slot = row & 1;
    clock.advance();
    // The volume is recorded at launch, because the clock has moved a row ahead by the time the
    // sink runs.
    volume[slot] = clock.state.volume;
    std::lock_guard<std::mutex> lock(mutex_);
    launchRow(slot, rowsLaunched_++, clock.songRow, clock.samplesPerRow, true);
  };
  launch(0);
  for (int32_t row = 0; row < rows; ++row) {
    const int slot = row & 1;
    // Launching the next row before waiting lets the two rows overlap.
    if (row + 1 < rows) launch(row + 1);
    helpUntilDone(slot);
    if (!sink(slots_[slot].buffers[0], slots_[slot].frames, volume[slot])) {
      // When the sink stops early, the row already launched is finished before returning, so no
      // task runs after the return.
      if (row + 1 < rows) helpUntilDone(1 - slot);
      return false;
    }
  }
  return true;
}

}  // namespace qm
