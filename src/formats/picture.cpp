#include "formats/picture.h"
// Placeholder until the format family lands.
PictureReader::PictureReader(std::unique_ptr<DataStream> stream, uint16_t flags) : Flags(flags), Stream(std::move(stream)) {
  if (!Stream || Stream->Status != StreamOk) Status = StatusCantOpen;
}
void PictureReader::ReadPalette(Palette& palette) {
  int32_t position = Stream->GetPos();
  Stream->Seek(PalettePosition());
  if (Stream->Status != StreamOk) { Status = StatusCantOpen; return; }
  Stream->Read(palette.data(), 768);
  Stream->Seek(position);
  if (Stream->Status != StreamOk) { Status = StatusCantOpen; return; }
  for (auto& b : palette) b >>= 2;
}
int32_t PictureReader::PalettePosition() { return Stream->GetSize() - 768; }
void PictureReader::SetSize(uint16_t maxX, uint16_t maxY) { MaxX = maxX; MaxY = maxY; }
void RawLineReader::ReadData(uint8_t*, uint32_t) {}
void RawLineReader::Restart() {}
void RawLineReader::ReadRaw(uint8_t*, uint32_t) {}
void PictureWriter::WritePalette(const Palette& palette) {
  Palette scaled;
  for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = static_cast<uint8_t>(palette[i] << 2);
  int32_t position = Stream->GetPos();
  Stream->Seek(PalettePosition());
  Stream->Write(scaled.data(), 768);
  Stream->Seek(position);
}
int32_t PictureWriter::PalettePosition() { return 0; }
void RegisterReader(const std::string&, ReaderOpener) {}
void ClearReaderRegistry() {}
void RegisterStandardReaders(const bool&) {}
bool WantsBufferedInput(const std::string&) { return true; }
std::string FormatExtension(const std::string&) { return {}; }
std::unique_ptr<PictureReader> CreateReader(std::unique_ptr<DataStream>, const std::string&, bool) { return nullptr; }
CreatedWriter CreateWriter(const std::string&, uint16_t, uint16_t, uint8_t, bool,
                           const std::function<std::unique_ptr<DataStream>(const std::string&)>&) { return {}; }
