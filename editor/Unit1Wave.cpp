// The window's sound commands: the one-second preview, the export, and the playback feed
// that streams a WAV file into LowLVPCM1. The commands and PlayWaveFile run on the GUI
// thread; LowLVPCM1BufferEmpty and LowLVPCM1PlayStop run on the engine's worker.
#include <algorithm>
#include <cstdlib>

#include "FileUtils.h"
#include "LowLVPCM.h"
#include "Paths.h"
#include "Unit1.h"
#include "borvwave.h"

namespace {

constexpr const char* ScratchFileName = "dummy.wav";
constexpr const char* FeedErrorCaption = "ERROR";
constexpr const char* FileOpenFailedMessage = "ファイルが開いています。";
constexpr const char* UnsupportedWaveMessage = "未対応のWAVEファイルです。";

} // namespace

static_assert(TStepSamples::Count == StepCount, "the record holds one sample for each column");

void TForm1::CreateSoundComponents() {
  LowLVPCM1 = new TLowLVPCM(this);
  LowLVPCM1->SetName("LowLVPCM1");
  LowLVPCM1->SetUsewaveOutGetPostion(false);
  LowLVPCM1->SetOnBufferEmpty([this](TObject* sender) { LowLVPCM1BufferEmpty(sender); });
  LowLVPCM1->SetOnPlayStop([this](TObject* sender) { LowLVPCM1PlayStop(sender); });

  SaveDialog1 = new TSaveDialog(this);
  SaveDialog1->SetName("SaveDialog1");
  SaveDialog1->SetFilter("WAVEファイル(*.WAV)|*.WAV");

  Button1->OnClick = [this](TObject* sender) { Button1Click(sender); };
  Button2->OnClick = [this](TObject* sender) { Button2Click(sender); };
}

// ---- Preview and export ----

std::unique_ptr<TBorvWave> TForm1::NewWaveFromControls() const {
  auto wave = std::make_unique<TBorvWave>();
  wave->Level = static_cast<std::int16_t>(UpDown34->Position());
  for (int k = 1; k <= StepCount; ++k)
    wave->SetSample(static_cast<std::int16_t>(k),
                    static_cast<std::int16_t>(ProgressBar(k)->Position()));
  return wave;
}

void TForm1::Button1Click(TObject*) {
  // The feed closes the scratch file before Stop returns, so it can be rewritten.
  LowLVPCM1->Stop();
  auto wave = NewWaveFromControls();
  const std::string FileName = GetAppFolder() + ScratchFileName;
  wave->SaveOneSecond(FileName);
  wave.reset();
  PlayWaveFile(FileName);
}

void TForm1::Button2Click(TObject*) {
  auto wave = NewWaveFromControls();
  if (!SaveDialog1->Execute()) return;
  wave->SaveAtsWave(ChangeFileExt(SaveDialog1->FileName(), ".wav"));
}

// ---- The playback feed ----

void TForm1::PlayWaveFile(const std::string& FileName) {
  // Before the fields are set: the OnPlayStop of a running playback releases them.
  LowLVPCM1->Stop();

  const int file = FileOpenDenyWrite(FileName);
  if (file < 0) {
    Application->MessageBox(FileOpenFailedMessage, FeedErrorCaption, MB_OK);
    return;
  }
  FPlayFile = file;
  FPlayBuffer = nullptr;

  // Every way out below that does not end in OnPlayStop releases the file and the block,
  // so a refused or failed playback never keeps the scratch file locked.
  try {
    TWaveHeader header;
    if (FileRead(file, &header, sizeof header) != static_cast<int>(sizeof header) ||
        !CheckWaveHeader(header)) {
      ReleasePlayback();
      Application->MessageBox(UnsupportedWaveMessage, FeedErrorCaption, MB_OK);
      return;
    }
    FPlayRemain = header.DataSize;

    LowLVPCM1->SetnChannels(header.Channels);
    LowLVPCM1->SetnSamplesPerSec(header.SampleRate);
    LowLVPCM1->SetwBitsPerSample(header.BitsPerSample);
    LowLVPCM1->SetBufferSize(FeedBufferSize);

    // Before Play: the priming calls inside it already read into the block.
    FPlayBuffer = static_cast<BYTE*>(std::malloc(LowLVPCM1->BufferSize()));
    if (!FPlayBuffer) throw EOutOfMemory("メモリが足りません");

    LowLVPCM1->Play();
  } catch (...) {
    ReleasePlayback();
    throw;
  }
  // A device that could not be opened raises no OnPlayStop; nor will anything else.
  // Also taken when the data ended during Play: then the playback has released them already.
  if (LowLVPCM1->lhWaveOut() == 0) ReleasePlayback();
}

void TForm1::LowLVPCM1BufferEmpty(TObject*) {
  const std::uint32_t count = std::min(FPlayRemain, LowLVPCM1->BufferSize());
  int got = FileRead(FPlayFile, FPlayBuffer, count);
  // A failed read ends the data, as the end of the file does.
  if (got < 0) got = 0;
  LowLVPCM1->Write(FPlayBuffer, got);
  FPlayRemain -= static_cast<std::uint32_t>(got);
}

void TForm1::LowLVPCM1PlayStop(TObject*) {
  ReleasePlayback();
}

void TForm1::ReleasePlayback() {
  // The GUI thread (after a start that raised no OnPlayStop) and the worker (OnPlayStop at
  // the natural end) may both get here; only the one that takes the handle releases.
  const int file = FPlayFile.exchange(-1);
  if (file < 0) return;
  FileClose(file);
  std::free(FPlayBuffer);
  FPlayBuffer = nullptr;
}
