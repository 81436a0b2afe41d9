// The playback feed: PlayWaveFile with its header check and the feed's two engine handlers, on
// the real window with the simulated device.
#include "RowName.h"
#include "SoundFixture.h"

namespace soundtest {
namespace {

// Plays WAV files through Form1->PlayWaveFile and judges each run by the simulated device's call
// log, the bytes it played, the message boxes and whether the file was let go. Put writes a file
// into the fixture's temporary folder and returns its path; the table-driven fixtures derive from
// Feed, so a row only describes a file and its outcome. SoundTest starts the device in Manual
// mode, where blocks finish only when told. A test that needs playback to end by itself must
// therefore set Instant before the call, while the tests that interrupt a playback rely on Manual
// to keep it running.
class Feed : public SoundTest {
protected:
  std::string Put(const std::string& name, const TBytes& bytes) {
    const std::string path = folder / name;
    borvtest::WriteAll(path, bytes);
    return path;
  }
};

TEST_F(Feed, PreviewFilePlaysInBlocksAndIsReleased) {
  TBorvWave wave;
  // The modulo keeps each value within -128..127: k = 1 gives -119, k = 28 gives 124, and k = 29
  // wraps (261 % 256 = 5) to -123.
  for (int k = 1; k <= 32; ++k) wave.SetSample(static_cast<std::int16_t>(k), (k * 9) % 256 - 128);
  const std::string path = folder / "preview.wav";
  wave.SaveOneSecond(path);
  sim->SetMode(TSimWaveOutDriver::TMode::Instant);

  Form1->PlayWaveFile(path);
  // The worker plays the file, so the log is complete only after "close", the last call expected
  // below.
  ASSERT_TRUE(WaitClosed());

  // Full blocks and the rest; four priming reads are queued before output starts, and the
  // read after the last (0 bytes) ends the data. At 220 Hz: three full blocks and the rest.
  TStrings writes;
  for (std::uint32_t at = 0; at < PreviewFile.DataSize; at += FeedBufferSize)
    writes.push_back("write " +
                     std::to_string(std::min(FeedBufferSize, PreviewFile.DataSize - at)));
  // The min keeps the iterator in range when there are fewer than four writes. With exactly four,
  // primed equals writes.end(): "restart" follows all of them and the later insert adds nothing.
  const auto primed = writes.begin() + std::min<std::ptrdiff_t>(4, std::ssize(writes));
  TStrings expected = {"open", "pause"};
  expected.insert(expected.end(), writes.begin(), primed);
  expected.push_back("restart");
  expected.insert(expected.end(), primed, writes.end());
  expected.insert(expected.end(), {"reset", "close"});
  EXPECT_EQ(sim->Calls(), expected);
  const TBytes file = borvtest::ReadAll(path);
  // The header takes 44 bytes; the device must get only what follows it.
  EXPECT_EQ(sim->PlayedBytes(), TBytes(file.begin() + 44, file.end()));
  const WAVEFORMATEX format = sim->OpenFormat();
  EXPECT_EQ(format.nChannels, 1);
  EXPECT_EQ(format.nSamplesPerSec, PreviewFile.SampleRate);
  EXPECT_EQ(format.wBitsPerSample, 16);
  EXPECT_TRUE(Boxes().empty());
  ExpectReleased(path);
}

struct DataRow {
  const char* name;
  std::uint32_t dataSize; // as the header says
  std::size_t present;    // as the file holds
  // Block sizes as decimal text, in order and without the "write " prefix, which is the form
  // Writes() returns.
  TStrings writes;
};

class FeedData : public Feed, public ::testing::WithParamInterface<DataRow> {};

TEST_P(FeedData, PlaysWhatHeaderAndFileAllow) {
  const DataRow& row = GetParam();
  const TBytes data = Pattern(row.present);
  const std::string path = Put("data.wav", WaveBytes(Header16Mono(22050, row.dataSize), data));
  sim->SetMode(TSimWaveOutDriver::TMode::Instant);

  Form1->PlayWaveFile(path);
  // Also accepts a run that never opens the device, as a row without data may; waiting for "close"
  // alone would then last until the time limit.
  ASSERT_TRUE(WaitFor([&] { return Count("close") == 1 || Count("open") == 0; }));
  ASSERT_TRUE(WaitFor([&] { return sim->Queued() == 0 && !sim->IsOpen(); }));

  EXPECT_EQ(Writes(), row.writes);
  // The smaller of the two sizes ends the data: a header of 1000 over 20000 bytes plays 1000, and
  // a header of 100000 over Block + 3616 bytes plays up to the end of the file.
  const std::size_t played = std::min<std::size_t>(row.dataSize, row.present);
  EXPECT_EQ(sim->PlayedBytes(), TBytes(data.begin(), data.begin() + played));
  EXPECT_TRUE(Boxes().empty());
  ExpectReleased(path);
}

// The writes a row expects, by size.
TStrings Sizes(std::initializer_list<std::uint32_t> sizes) {
  TStrings writes;
  for (std::uint32_t size : sizes) writes.push_back(std::to_string(size));
  return writes;
}

constexpr std::uint32_t Block = FeedBufferSize;

// The rows sit on and one byte to either side of a block's edge. One and seven bytes are no whole
// number of 16-bit samples, yet are expected unrounded. 5 * Block + 3 gives six writes, two more
// than the four priming reads, so the feed has to refill while the device plays.
INSTANTIATE_TEST_SUITE_P(
    Table, FeedData,
    ::testing::Values(DataRow{"DataSizeLargerThanTheFile", 100000, Block + 3616,
                              Sizes({Block, 3616})},
                      DataRow{"DataSizeSmallerThanTheData", 1000, 20000, Sizes({1000})},
                      DataRow{"DataSizeZero", 0, 5000, {}}, DataRow{"OneByte", 1, 1, Sizes({1})},
                      DataRow{"SevenBytes", 7, 7, Sizes({7})},
                      DataRow{"OneByteShortOfABlock", Block - 1, Block - 1, Sizes({Block - 1})},
                      DataRow{"ExactlyOneBlock", Block, Block, Sizes({Block})},
                      DataRow{"OneByteOverABlock", Block + 1, Block + 1, Sizes({Block, 1})},
                      DataRow{"MoreThanTheRing", 5 * Block + 3, 5 * Block + 3,
                              Sizes({Block, Block, Block, Block, Block, 3})}),
    borvtest::RowName);

struct HeaderRow {
  const char* name;
  // The whole file, header included.
  TBytes bytes;
};

// Changes one byte of an otherwise playable file, so that a refusal can only come from that byte.
// The offset is not checked and must be below 144 (44 header bytes and 100 of data).
TBytes Broken(std::size_t offset, char byte) {
  TBytes bytes = WaveBytes(Header16Mono(22050, 100), Pattern(100));
  bytes[offset] = static_cast<std::uint8_t>(byte);
  return bytes;
}

// A "fmt " chunk of 18 bytes: a valid file for other readers, but "data" is not at 36.
TBytes LongFormatChunk() {
  const TBytes plain = WaveBytes(Header16Mono(22050, 100), Pattern(100));
  TBytes bytes(plain.begin(), plain.begin() + 36);
  // Low byte of the chunk's size field, 16 before. The two zero bytes added next fill the longer
  // chunk and move "data" from 36 to 38.
  bytes[16] = 18;
  bytes.push_back(0);
  bytes.push_back(0);
  bytes.insert(bytes.end(), plain.begin() + 36, plain.end());
  return bytes;
}

// The file is a bare header, so count must not exceed 44; 43 leaves it one byte short.
TBytes FirstBytes(std::size_t count) {
  const TBytes plain = WaveBytes(Header16Mono(22050, 0), {});
  return TBytes(plain.begin(), plain.begin() + static_cast<long>(count));
}

class FeedRefuses : public Feed, public ::testing::WithParamInterface<HeaderRow> {};

// The box and the empty log are checked without waiting: the refusal must be complete when
// PlayWaveFile returns. The file was opened to read its header, so its release is checked too.
TEST_P(FeedRefuses, UnsupportedHeader) {
  const std::string path = Put("refused.wav", GetParam().bytes);
  Form1->PlayWaveFile(path);
  EXPECT_EQ(Boxes(), TStrings{"ERROR|未対応のWAVEファイルです。"});
  EXPECT_EQ(sim->Calls(), TStrings{}) << "nothing reaches the device";
  ExpectReleased(path);
}

// The tags are compared byte for byte and by case. The format tag is two bytes, low byte first:
// writing 1 at offset 21 turns tag 1 into 257, which a check of the low byte alone would let
// through.
INSTANTIATE_TEST_SUITE_P(Table, FeedRefuses,
                         ::testing::Values(HeaderRow{"RiffLowerCase", Broken(0, 'r')},
                                           HeaderRow{"RiffLastByte", Broken(3, 'G')},
                                           HeaderRow{"WaveTag", Broken(9, 'I')},
                                           HeaderRow{"WaveLowerCase", Broken(11, 'e')},
                                           HeaderRow{"FmtTag", Broken(12, 'F')},
                                           HeaderRow{"FmtWithoutTrailingSpace", Broken(15, '\0')},
                                           HeaderRow{"DataTag", Broken(36, 'D')},
                                           HeaderRow{"DataLastByte", Broken(39, 'e')},
                                           HeaderRow{"FormatTagTwo", Broken(20, 2)},
                                           HeaderRow{"FormatTagHighByte", Broken(21, 1)},
                                           HeaderRow{"EighteenByteFmtChunk", LongFormatChunk()},
                                           HeaderRow{"FortyThreeBytes", FirstBytes(43)},
                                           HeaderRow{"Empty", TBytes{}}),
                         borvtest::RowName);

// A missing file gets the same box as one held by a writer. ExpectReleased cannot be used here, as
// it opens the path itself.
TEST_F(Feed, MissingFileCannotBeOpened) {
  Form1->PlayWaveFile(folder / "absent.wav");
  EXPECT_EQ(Boxes(), TStrings{"ERROR|ファイルが開いています。"});
  EXPECT_EQ(sim->Calls(), TStrings{});
}

TEST_F(Feed, FileHeldByAWriterCannotBeOpened) {
  const std::string path = Put("held.wav", WaveBytes(Header16Mono(22050, 100), Pattern(100)));
  {
    // The inner scope keeps the writer alive until PlayWaveFile has returned.
    TFileWriter writer(path); // another program writing it
    Form1->PlayWaveFile(path);
  }
  EXPECT_EQ(Boxes(), TStrings{"ERROR|ファイルが開いています。"});
  EXPECT_EQ(sim->Calls(), TStrings{});
}

struct FormatRow {
  const char* name;
  std::uint16_t channels, bits;
  std::uint32_t rate;
  const char* error; // nullptr: plays
};

class FeedFormats : public Feed, public ::testing::WithParamInterface<FormatRow> {};

// A value out of range leaves PlayWaveFile as an EPropertyError, not as a box, and the file must
// be released on that path as well.
TEST_P(FeedFormats, SettersDecide) {
  const FormatRow& row = GetParam();
  // ByteRate stays at rate * 2 whatever channels and bits the row sets. Stereo16 thus carries
  // 88200 instead of 176400 and is still expected to play.
  TWaveHeader h = Header16Mono(row.rate, 4000);
  h.Channels = row.channels;
  h.BitsPerSample = row.bits;
  const std::string path = Put("format.wav", WaveBytes(h, Pattern(4000)));
  sim->SetMode(TSimWaveOutDriver::TMode::Instant);

  if (row.error) {
    try {
      Form1->PlayWaveFile(path);
      ADD_FAILURE() << "no error";
    } catch (const EPropertyError& e) {
      EXPECT_EQ(e.Message(), row.error);
    }
    EXPECT_EQ(sim->Calls(), TStrings{});
  } else {
    Form1->PlayWaveFile(path);
    ASSERT_TRUE(WaitClosed());
    const WAVEFORMATEX format = sim->OpenFormat();
    EXPECT_EQ(format.nChannels, row.channels);
    EXPECT_EQ(format.wBitsPerSample, row.bits);
    EXPECT_EQ(format.nSamplesPerSec, row.rate);
    EXPECT_EQ(sim->PlayedBytes(), Pattern(4000));
  }
  ExpectReleased(path);
}

// Covers both edges of the rate: 65535 plays, while 0 and 65536 are refused. The other error rows
// change one field each, so the message names the setter that refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FeedFormats,
    ::testing::Values(FormatRow{"Stereo16", 2, 16, 44100, nullptr},
                      FormatRow{"Mono8", 1, 8, 8000, nullptr},
                      FormatRow{"Stereo8", 2, 8, 65535, nullptr},
                      FormatRow{"ThreeChannels", 3, 16, 22050, "nChannel が範囲外です"},
                      FormatRow{"TwentyFourBits", 1, 24, 22050, "wBitsPerSample が範囲外です"},
                      FormatRow{"RateZero", 1, 16, 0, "nSamplesPerSec が範囲外です"},
                      FormatRow{"RateAboveRange", 1, 16, 65536, "nSamplesPerSec が範囲外です"}),
    borvtest::RowName);

TEST_F(Feed, DeviceThatCannotBeOpenedReleasesTheFile) {
  const std::string path = Put("nodevice.wav", WaveBytes(Header16Mono(22050, 100), Pattern(100)));
  // Only the next open fails; the second play below uses the same driver and must succeed.
  sim->FailOpen();
  Form1->PlayWaveFile(path);
  // The worker's box, shown on the GUI thread while Play waited.
  EXPECT_EQ(Boxes(), TStrings{"Error|Wave デバイスを使用できません"});
  EXPECT_EQ(Form1->LowLVPCM1->lhWaveOut(), 0);
  ExpectReleased(path);

  // The next start tries the device again.
  sim->SetMode(TSimWaveOutDriver::TMode::Instant);
  Form1->PlayWaveFile(path);
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(sim->PlayedBytes(), Pattern(100));
  ExpectReleased(path);
}

TEST_F(Feed, NewFileStopsTheOneThatPlays) {
  const std::string first = Put("first.wav", WaveBytes(Header16Mono(22050, 90000), Pattern(90000)));
  const std::string second = Put("second.wav", WaveBytes(Header16Mono(22050, 300), Pattern(300)));
  Form1->PlayWaveFile(first);
  // Output has started once "restart" is logged, so the second call meets a playback that is
  // really running. In Manual mode the first file cannot end by itself.
  ASSERT_TRUE(WaitFor([&] { return Count("restart") == 1; }));
  EXPECT_NE(Form1->LowLVPCM1->lhWaveOut(), 0);

  Form1->PlayWaveFile(second);
  // The first playback was closed before the second file was opened.
  const TStrings calls = sim->Calls();
  const auto firstClose = std::find(calls.begin(), calls.end(), "close");
  ASSERT_NE(firstClose, calls.end());
  // Counts the opens logged before the first close. Had the second playback opened the device too
  // early, there would be two.
  EXPECT_EQ(std::count(calls.begin(), firstClose, "open"), 1);
  ExpectUnlocked(first);
  // The 300 bytes fit in one block, which Manual mode holds until this call.
  sim->CompleteAll();
  // The log still holds the first playback's close, so the second one's end is the second "close".
  ASSERT_TRUE(WaitClosed(2));
  ExpectReleased(second);
}

TEST_F(Feed, ClosingTheWindowStopsThePlaybackAndReleasesTheFile) {
  const std::string path = Put("long.wav", WaveBytes(Header16Mono(22050, 90000), Pattern(90000)));
  Form1->PlayWaveFile(path);
  ASSERT_TRUE(WaitFor([&] { return Count("restart") == 1; }));
  delete Form1;
  // Checked without waiting: the form's destructor must have closed the device before delete
  // returns.
  EXPECT_EQ(Count("close"), 1u);
  ExpectReleased(path);
  // TearDown deletes Form1 again, so it must point to a live form by then.
  Application->CreateForm(Form1); // for TearDown
}

} // namespace
} // namespace soundtest
