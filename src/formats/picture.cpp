#include "formats/picture.h"

#include <algorithm>
#include <vector>

#include "cli/names.h"
#include "formats/jpeg.h"
#include "formats/png.h"

PictureReader::PictureReader(std::unique_ptr<DataStream> stream, uint16_t flags)
    : Flags(flags), Stream(std::move(stream)) {
  if (!Stream || Stream->Status != StreamOk) Status = StatusCantOpen;
}

void PictureReader::ReadPalette(Palette& palette) {
  int32_t position = Stream->GetPos();
  Stream->Seek(PalettePosition());
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  Stream->Read(palette.data(), 768);
  Stream->Seek(position);
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  for (auto& b : palette) b >>= 2;
}

int32_t PictureReader::PalettePosition() { return Stream->GetSize() - 768; }

void PictureReader::SetSize(uint16_t maxX, uint16_t maxY) {
  MaxX = maxX;
  MaxY = maxY;
}

void RawLineReader::ReadData(uint8_t* buffer, uint32_t count) {
  if (LinePos == 0 && Reverse) {
    int32_t start = Stream->GetPos();
    // Reading a line backwards would refill the block buffer for almost
    // every line; loading the block that ends at this line first keeps the
    // following lines inside the buffer.
    if (Stream->IsBuffered() && Stream->BufferOffset() < FileLineSize) {
      Stream->Seek(start - static_cast<int32_t>(Stream->BufferSize()));
      uint8_t dummy;
      Stream->Read(&dummy, 1);
    }
    Stream->Seek(start - static_cast<int32_t>(FileLineSize));
  }
  ReadRaw(buffer, count);
  uint32_t delivered = uint32_t{LinePos} + count;
  LinePos = static_cast<uint32_t>(delivered);
  if (delivered >= LineSize) {
    LinePos = 0;
    // ReadRaw takes ExtraBytesPerByte more file bytes for every delivered
    // byte, so what it used of the file is larger than the delivered line.
    int32_t consumed = static_cast<int32_t>(uint32_t{LineSize} * (ExtraBytesPerByte + 1u));
    if (Reverse) {
      Stream->Seek(Stream->GetPos() - consumed);
    } else if (static_cast<int32_t>(FileLineSize) > consumed) {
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
  int32_t position = Stream->GetPos();
  Stream->Seek(PalettePosition());
  Stream->Write(scaled.data(), 768);
  Stream->Seek(position);
}

int32_t PictureWriter::PalettePosition() { return 0; }

namespace {

struct RegistryEntry {
  std::string Extension;
  ReaderOpener Open;
};

// Head of the list first.
std::vector<RegistryEntry>& Registry() {
  static std::vector<RegistryEntry> entries;
  return entries;
}

}  // namespace

void RegisterReader(const std::string& extension, ReaderOpener open) {
  Registry().insert(Registry().begin(), RegistryEntry{extension, std::move(open)});
}

void ClearReaderRegistry() { Registry().clear(); }

void RegisterStandardReaders(const bool& flip) {
  RegisterReader("GIF", [](std::unique_ptr<DataStream> stream) { return MakeGifReader(std::move(stream)); });
  // The flip option may change after start-up; the reader takes it as it opens.
  RegisterReader("TGA", [&flip](std::unique_ptr<DataStream> stream) { return MakeTgaReader(std::move(stream), flip); });
}

std::string FormatExtension(const std::string& name) {
  std::string cut = name.substr(0, std::min(name.size(), HostNames.PathLength));
  size_t dot = cut.rfind('.');
  if (dot == std::string::npos || cut.find('\\', dot) != std::string::npos) return {};
  return cut.substr(dot + 1, 3);
}

bool WantsBufferedInput(const std::string& name) { return UpperCase(FormatExtension(name)) != "PCX"; }

std::unique_ptr<PictureReader> CreateReader(std::unique_ptr<DataStream> stream, const std::string& name, bool flip) {
  std::string extension = UpperCase(FormatExtension(name));
  for (const auto& entry : Registry()) {
    if (entry.Extension == extension) return entry.Open(std::move(stream));
  }
  if (extension == "PCX") return MakePcxReader(std::move(stream));
  if (extension == "BMP") return MakeBmpReader(std::move(stream), flip);
  // PNG and JPEG (.jpg, and .jpeg by its first three characters).
  if (extension == "PNG") return MakePngReader(std::move(stream), flip);
  if (extension == "JPG" || extension == "JPE") return MakeJpegReader(std::move(stream), flip);
  return nullptr;
}

CreatedWriter CreateWriter(const std::string& outputName, uint16_t width, uint16_t height, uint8_t kind, bool gray,
                           const std::function<std::unique_ptr<DataStream>(const std::string&)>& createFile) {
  std::string extension = FormatExtension(outputName);
  CreatedWriter created;
  if (extension != "GIF" && extension != "TGA" && extension != "PCX" && extension != "DIS" && extension != "PNG")
    return created;
  std::unique_ptr<DataStream> stream = createFile(outputName);
  if (extension == "GIF") {
    created.Writer = MakeGifWriter(std::move(stream), width, height, kind);
  } else if (extension == "TGA") {
    created.Writer = MakeTgaWriter(std::move(stream), width, height, kind, gray);
  } else if (extension == "PCX") {
    created.Writer = MakePcxWriter(std::move(stream), width, height, kind);
  } else if (extension == "PNG") {
    created.Writer = MakePngWriter(std::move(stream), width, height, kind, gray);
  } else {
    created.Writer = MakeDisWriter(std::move(stream), width, height);
  }
  created.Result = created.Writer ? WriterResult::Made : WriterResult::CantCreate;
  return created;
}
