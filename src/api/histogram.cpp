// Histograms: the counts a series shares, and their .KVT files.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "api/handles.h"
#include "api/output.h"
#include "platform/file_stream.h"
#include "reduce/histogram_file.h"
#include "reduce/histogram_merge.h"

namespace {

// Both loads end here, the host file and the memory bytes alike behind a DataStream. FreshPlanes
// is lowered only after a successful read. The two refusals have codes of their own, so a caller
// can tell a damaged file from one of a later version.
int LoadFrom(hv_histogram* histogram, DataStream& stream) {
  switch (ReadHistogramImage(stream, histogram->Counts)) {
    case HistogramImageResult::Ok:
      histogram->Counts.FreshPlanes = false;
      return HV_OK;
    case HistogramImageResult::LaterVersion:
      return Fail(histogram->LastError, HV_EHISTVERSION, "Need later version of Huevat to read this histogram!");
    case HistogramImageResult::Corrupt:
      break;
  }
  return Fail(histogram->LastError, HV_EHISTCORRUPT, "Histogram file corrupt!");
}

// Exceptions must not leave an extern "C" function, so work that may allocate runs as a lambda in
// here, and what it throws becomes a code with a message. The handle has to be non-null to take
// that message, which is why callers check their arguments first.
template <typename Body>
int Guarded(hv_histogram* histogram, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(histogram->LastError, HV_ENOMEM, "Out of memory");
  } catch (...) {
    return Fail(histogram->LastError, HV_EINTERNAL, "Internal error");
  }
}

}  // namespace

extern "C" {

// Null is the answer to any failure, as there is no handle yet to hold a message. The unique_ptr
// deletes the handle if HistogramAllocate throws.
hv_histogram* hv_histogram_new(void) {
  try {
    auto histogram = std::make_unique<hv_histogram>();
    HistogramAllocate(histogram->Counts);
    return histogram.release();
  } catch (...) {
    return nullptr;
  }
}

void hv_histogram_free(hv_histogram* histogram) {
  if (!histogram) return;
  // What HistogramAllocate set up is given back by hand, as hv_histogram_merge does for its sum,
  // and before the handle holding Counts goes.
  HistogramRelease(histogram->Counts);
  delete histogram;
}

// The pointer leads into LastError itself, so it holds only until the next failure on this handle
// or its release. The functions here don't clear the message on success: look at the returned code
// first.
const char* hv_histogram_last_error(const hv_histogram* histogram) {
  return histogram ? histogram->LastError.c_str() : "";
}

int hv_histogram_clear(hv_histogram* histogram) {
  if (!histogram) return HV_EINVAL;
  HistogramClear(histogram->Counts);
  return HV_OK;
}

int hv_histogram_load(hv_histogram* histogram, const char* path) {
  if (!histogram || !path) return HV_EINVAL;
  return Guarded(histogram, [&]() -> int {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(histogram->LastError, HV_EOPEN, std::string(path) + " not found!");
    FileStream stream(fd);
    return LoadFrom(histogram, stream);
  });
}

int hv_histogram_load_memory(hv_histogram* histogram, const void* data, size_t size) {
  if (!histogram || (!data && size != 0)) return HV_EINVAL;
  return Guarded(histogram, [&]() -> int {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The vector takes a copy, so the caller's buffer is not needed after the call. Null data with
    // size 0 gives an empty stream.
    SharedBytesStream stream(std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size));
    return LoadFrom(histogram, stream);
  });
}

int hv_histogram_save(hv_histogram* histogram, const char* path) {
  if (!histogram || !path) return HV_EINVAL;
  return Guarded(histogram, [&]() -> int {
    HostOutputFile file(path);
    if (!file.Ok()) return Fail(histogram->LastError, HV_EWRITE, "Can't create " + std::string(path) + "!");
    bool written;
    {
      // The inner block destroys the stream before Commit, which needs it closed. When the write
      // fails Commit is not called, and the destructor of file removes the hidden file, so a
      // regular file already at path stays as it was.
      std::unique_ptr<DataStream> stream = file.TakeStream();
      written = WriteHistogramImage(*stream, histogram->Counts);
    }
    if (!written || !file.Commit()) return Fail(histogram->LastError, HV_EWRITE, "Disk error!");
    return HV_OK;
  });
}

int hv_histogram_save_memory(hv_histogram* histogram, void** data, size_t* size) {
  if (!histogram || !data || !size) return HV_EINVAL;
  return Guarded(histogram, [&]() -> int {
    MemoryStream stream;
    if (!WriteHistogramImage(stream, histogram->Counts)) return Fail(histogram->LastError, HV_EWRITE, "Disk error!");
    // malloc(0) may return null, which would pass for a lack of memory below, so an empty image
    // still asks for 1 byte. It has to be malloc because hv_free hands the buffer to std::free.
    void* copy = std::malloc(stream.Bytes.empty() ? 1 : stream.Bytes.size());
    if (!copy) return Fail(histogram->LastError, HV_ENOMEM, "Out of memory");
    std::memcpy(copy, stream.Bytes.data(), stream.Bytes.size());
    *data = copy;
    *size = stream.Bytes.size();
    return HV_OK;
  });
}

int hv_histogram_merge(hv_histogram* histogram, const hv_histogram* const* others, size_t count) {
  if (!histogram || (!others && count != 0)) return HV_EINVAL;
  // The whole list is checked before anything is merged. A histogram listed twice is not refused
  // and is merged twice.
  for (size_t i = 0; i < count; ++i)
    if (!others[i] || others[i] == histogram) return Fail(histogram->LastError, HV_EINVAL, "Bad histogram to merge");
  return Guarded(histogram, [&]() -> int {
    // Merged apart, so that a full result leaves the histogram as it was.
    Histogram sum;
    HistogramAllocate(sum);
    HistogramCopy(sum, histogram->Counts);
    for (size_t i = 0; i < count; ++i) {
      if (HistogramMerge(sum, others[i]->Counts) != HistogramMergeResult::Ok) {
        HistogramRelease(sum);
        return Fail(histogram->LastError, HV_EHISTFULL, "Histogram full");
      }
    }
    HistogramCopy(histogram->Counts, sum);
    HistogramRelease(sum);
    return HV_OK;
  });
}

int hv_histogram_fill(const hv_histogram* histogram) {
  return histogram ? HistogramFillPercent(histogram->Counts) : 0;
}

uint32_t hv_histogram_total(const hv_histogram* histogram) {
  return histogram ? static_cast<uint32_t>(histogram->Counts.HistogramTotal) : 0;
}

int hv_histogram_set_version(hv_histogram* histogram, int version) {
  if (!histogram) return HV_EINVAL;
  if (version < 1 || version > 2)
    return Fail(histogram->LastError, HV_EINVAL, "Histogram file version out of range (1-2)");
  // Asking for the present version succeeds without a change, even for 2. After the refusal below,
  // only a step up to version 2 reaches HistogramWiden.
  if (version == histogram->Counts.Version) return HV_OK;
  // Version 2 holds counts that version 1 may not.
  if (version == 1) return Fail(histogram->LastError, HV_EINVAL, "A version 2 histogram stays version 2");
  return Guarded(histogram, [&]() -> int {
    HistogramWiden(histogram->Counts);
    return HV_OK;
  });
}

// 0 is no valid version, so it can only mean a null handle here.
int hv_histogram_version(const hv_histogram* histogram) { return histogram ? histogram->Counts.Version : 0; }

}  // extern "C"
