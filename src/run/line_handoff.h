#pragma once
// Hands finished output lines to the picture's writer on a thread of its
// own, so the encoding of line y runs while line y + 1 is assigned. The
// writer sees the same lines in the same order as when called directly.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "formats/picture.h"

class LineHandOff {
 public:
  // lineBytes: what one call of the writer's WriteLine reads.
  LineHandOff(PictureWriter& writer, size_t lineBytes, int depth = 8);
  ~LineHandOff();  // writes what was handed over, then ends the thread
  LineHandOff(const LineHandOff&) = delete;
  LineHandOff& operator=(const LineHandOff&) = delete;

  // Copies a line into the queue; waits while the queue is full.
  void Hand(const uint8_t* line);
  // Waits until every line handed over is written. Rethrows what the
  // writer threw.
  void Finish();

 private:
  void Run();

  PictureWriter& Writer;
  size_t LineBytes;
  int Depth;
  std::vector<uint8_t> Lines;
  std::mutex Lock;
  std::condition_variable Changed;
  uint64_t Handed = 0;   // lines put into the queue
  uint64_t Written = 0;  // lines the writer has finished
  bool Ending = false;
  std::exception_ptr Failure;
  std::thread Worker;
};
