// Renders the device graph on several threads with the result of the plain
// one-thread order, bit for bit.
//
// A row is a graph of tasks, one per device: tick (when the scheduler starts
// the rows itself), gather the inputs, render. A task waits for
//  - the same device's task of the row before (its own state),
//  - every device that sends to it, in this row; it adds their blocks in the
//    order the plain mixer does (the sender's place in the render order, then
//    the send's place in the send table), so every sum rounds alike,
//  - the device before it, in render order, that draws from the same shared
//    stream (the random generator, the noise walk) in this row or the last
//    one, so every draw lands where the plain order puts it.
// Devices that draw nothing move freely within these bounds. Two rows are in
// flight at most, each with its own set of mix buffers: row r + 1 starts
// while row r finishes, and row r + 2 only once row r has been handed over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/device_graph.h"
#include "engine/song_image.h"
#include "engine/zeroed_alloc.h"

namespace qm {

class RenderScheduler {
 public:
  // Takes a row's mixed block (2 x frames values) and the master volume the
  // row started with; false stops the render.
  using BlockSink = std::function<bool(const float* block, int frames, uint8_t volume)>;

  // `threads` >= 2: the caller's thread and threads - 1 workers. `song` is
  // the master table before row 0: the scheduler takes any row it reaches.
  RenderScheduler(DeviceGraph& graph, const MasterCursor& song, int threads);
  ~RenderScheduler();
  RenderScheduler(const RenderScheduler&) = delete;
  RenderScheduler& operator=(const RenderScheduler&) = delete;

  // False when the image's graph is not one the scheduler can order (a
  // device listed twice, a device that sends to itself); the engine then
  // renders in the plain order.
  bool usable() const { return usable_; }
  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  // The longest block it takes: the song's longest row.
  int capacityFrames() const { return capacityFrames_; }

  // DeviceGraph::mixBlock, into the graph's mix buffers (the rows are
  // started by the caller).
  void mixBlock(float* out, int frames, int32_t songRow);
  // Starts `rows` rows on `clock` and renders them, two in flight; each
  // row's block goes to the sink in order.
  bool renderRows(int32_t rows, MasterCursor& clock, const BlockSink& sink);

 private:
  struct Input {
    int source;
    double gain;
  };
  struct Node {
    int device = 0;
    bool master = false;                         // gathers the output, renders nothing
    std::vector<Input> inputs;                   // in the plain mixer's order
    std::vector<int> consumers;                  // nodes this one sends to
    int chainNext[kDrawStreamCount] = {-1, -1};  // next drawer of the stream in this row, -1 none
    int inRowDependencies = 0;
  };
  struct RowSlot {
    bool active = false;
    int32_t row = 0;      // rows launched before this one
    int32_t songRow = 0;  // rows started when it ran (the gates' row)
    int frames = 0;
    bool tick = false;
    int pending = 0;                          // tasks not yet finished
    std::vector<int> waiting;                 // per node: dependencies not yet met
    std::vector<uint8_t> done;                // per node
    std::vector<BlockOutput> sent;            // per device: what its block passes on
    std::vector<float*> buffers;              // per device: the graph's mix buffers or storage
    std::vector<ZeroedArray<float>> storage;  // per device, for rows in flight
  };

  void buildGraph();
  void useStorage(RowSlot& slot);
  // Under the lock: makes the row's tasks, counting what of the slot before is unfinished.
  void launchRow(int slot, int32_t row, int32_t songRow, int frames, bool tick);
  void runTask(int slot, int node);
  void finishTask(int slot, int node);  // under the lock
  void makeReady(int slot, int node);   // under the lock
  // Runs ready tasks until `slot` has finished (the caller's thread helps).
  void helpUntilDone(int slot);
  void workerLoop();
  bool popReady(int* slot, int* node);  // under the lock
  // Takes a ready task, runs it with the lock released and finishes it;
  // false when none was ready. Called and returns under the lock.
  bool runOneReady(std::unique_lock<std::mutex>& lock);

  DeviceGraph& graph_;
  bool usable_ = false;
  int capacityFrames_ = 0;
  int32_t rowsLaunched_ = 0;
  std::vector<Node> nodes_;        // in render order; the master last
  std::vector<int> nodeOfDevice_;  // -1 for devices without a task
  int firstDrawer_[kDrawStreamCount] = {-1, -1};
  int lastDrawer_[kDrawStreamCount] = {-1, -1};
  RowSlot slots_[2];

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::pair<int, int>> ready_;  // (slot, node)
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qm
