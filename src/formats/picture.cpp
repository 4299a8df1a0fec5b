#include "formats/picture.h"

#include <algorithm>

PictureReader::PictureReader(std::unique_ptr<DataStream> stream, uint16_t flags)
    : Flags(flags), Stream(std::move(stream)) {
  if (!Stream || Stream->Status != StreamOk) Status = StatusCantOpen;
}

bool PictureReader::ReadAside(int64_t position, uint8_t* buffer, uint32_t count) {
  int64_t back = Stream->GetPos();
  Stream->Seek(position);
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return false;
  }
  Stream->Read(buffer, count);
  Stream->Seek(back);
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return false;
  }
  return true;
}

void PictureReader::ReadPalette(Palette& palette) {
  if (!ReadAside(PalettePosition(), palette.data(), 768)) return;
  for (auto& b : palette) b >>= 2;
}

int32_t PictureReader::PalettePosition() { return Stream->GetSize() - 768; }

void PictureReader::UseBackground(const uint8_t* rgb) {
  BackgroundWanted = true;
  for (int c = 0; c < 3; ++c) Background[c] = rgb[c];
}

void PictureReader::SetSize(uint16_t maxX, uint16_t maxY) {
  MaxX = maxX;
  MaxY = maxY;
}

void RawLineReader::ReadData(uint8_t* buffer, uint32_t count) {
  if (LinePos == 0 && Reverse) {
    int64_t start = Stream->GetPos();
    // Reading a line backwards would refill the block buffer for almost
    // every line; loading the block that ends at this line first keeps the
    // following lines inside the buffer.
    if (Stream->IsBuffered() && Stream->BufferOffset() < FileLineSize) {
      Stream->Seek(start - int64_t{Stream->BufferSize()});
      uint8_t dummy;
      Stream->Read(&dummy, 1);
    }
    Stream->Seek(start - int64_t{FileLineSize});
  }
  ReadRaw(buffer, count);
  uint32_t delivered = uint32_t{LinePos} + count;
  LinePos = static_cast<uint32_t>(delivered);
  if (delivered >= LineSize) {
    LinePos = 0;
    // ReadRaw takes ExtraBytesPerByte more file bytes for every delivered
    // byte, so what it used of the file is larger than the delivered line.
    int64_t consumed = int64_t{LineSize} * (ExtraBytesPerByte + 1);
    if (Reverse) {
      Stream->Seek(Stream->GetPos() - consumed);
    } else if (int64_t{FileLineSize} > consumed) {
      Stream->Seek(Stream->GetPos() + (FileLineSize - consumed));
    }
  }
}

void RawLineReader::Restart() {
  SetSize(MaxX, MaxY);
  Stream->Reset();
  Stream->Seek(DataStart);
  LinePos = 0;
}

void RawLineReader::ReadRaw(uint8_t* buffer, uint32_t count) { Stream->Read(buffer, count); }

void PictureWriter::WritePalette(const Palette& palette) {
  Palette scaled;
  for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = static_cast<uint8_t>(palette[i] << 2);
  int64_t position = Stream->GetPos();
  Stream->Seek(PalettePosition());
  Stream->Write(scaled.data(), 768);
  Stream->Seek(position);
}

int32_t PictureWriter::PalettePosition() { return 0; }

// Lines visited from the end of the file backwards would each refill the
// block buffer; loading the block that ends where the buffered one begins
// keeps the lines before it in memory.
void SeekBackwards(DataStream& stream, int64_t position) {
  if (stream.IsBuffered()) {
    const int64_t blockStart = int64_t{stream.GetPos()} - stream.BufferOffset();
    const int64_t size = stream.BufferSize();
    if (position < blockStart && blockStart >= 0) {
      stream.Seek(position >= blockStart - size ? std::max<int64_t>(blockStart - size, 0) : position);
      uint8_t dummy;
      stream.Read(&dummy, 1);
      stream.Reset();
    }
  }
  stream.Seek(position);
}

bool TooMuchMissing(uint64_t stated, uint64_t decoded) {
  if (decoded >= stated) return false;
  const uint64_t allowed = decoded > (uint64_t{1} << 60) ? decoded : std::max<uint64_t>(8 * decoded, 65536);
  return stated - decoded > allowed;
}

uint64_t PixelsOfUnits(uint64_t units, uint64_t statedUnits, uint64_t statedPixels) {
  if (statedUnits == 0 || units >= statedUnits) return statedPixels;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(units) * statedPixels / statedUnits);
}
