/*
 * Translates codec id and encoder type into the fields of an encoder record, and picks
 * replacements when that encoder fails or falls silent. The three choosers share one table lookup,
 * which refuses a bad pair before the record is touched. An override can then replace the type and
 * rate, so the record may no longer match the codec id and encoder type it came from. The
 * fall-backs rewrite the same record, and the predicates at the end classify the resulting type
 * code for packing and reports.
 */
#include "avcore/video/encoder_choice.h"

namespace avcore {
namespace {

// Encoder types come in pairs that share a code and differ in rate: 2 gives CBR, 3 gives CRF.
uint32_t RateOf(int encoderType) { return encoderType % 2 == 0 ? kRateCbr : kRateCrf; }

// The row of the full table; igop -1 leaves the record's value.
struct Row {
  uint32_t type;
  int igop;
};

// Writes the row only when it returns kOk. The range check must come before the table lookup,
// because t / 2 is the index.
EncoderChoice FullRow(int codecID, int t, Row* row) {
  switch (codecID) {
    case 0: {
      if (t < 0 || t > 13) return EncoderChoice::kBadType;
      // Seven codes cover types 0 to 13, and the last three pairs repeat encoders with igop 1.
      // Type 11 reads index 5, kEnc264Intel, with igop 1.
      static constexpr uint32_t kCodes[] = {kEnc264Soft, kEnc264Hard, kEnc264Intel, kEnc264Nvidia,
                                            kEnc264Soft, kEnc264Intel, kEnc264Nvidia};
      *row = {kCodes[t / 2], t >= 8 ? 1 : 0};
      return EncoderChoice::kOk;
    }
    case 2: {
      if (t < 0 || t > 13) return EncoderChoice::kBadType;
      static constexpr uint32_t kCodes[] = {kEncHevcSoft,  kEncHevcHard,   kEncHevcIntel, kEncHevcNvidia,
                                            kEncHevcSoft,  kEncHevcIntel,  kEncHevcNvidia};
      *row = {kCodes[t / 2], t / 2 == 1 ? -1 : 0};
      return EncoderChoice::kOk;
    }
    case 3:
      if (t < 0 || t > 3) return EncoderChoice::kBadType;
      *row = {t < 2 ? kEncKpSoft : kEncKpIntel, -1};
      return EncoderChoice::kOk;
    default: return EncoderChoice::kBadCodecID;
  }
}

}  // namespace

EncoderChoice ChooseEncoder(int codecID, int encoderType, VideoCodecParam* param) {
  Row row{};
  const EncoderChoice choice = FullRow(codecID, encoderType, &row);
  if (choice != EncoderChoice::kOk) return choice;
  param->type = row.type;
  param->rateControl = RateOf(encoderType);
  // The -1 marker must not reach the record, so igop is written only for rows that fix it.
  if (row.igop >= 0) param->igop = row.igop;
  return EncoderChoice::kOk;
}

EncoderChoice ChooseEncoderShort(int codecID, int encoderType, VideoCodecParam* param) {
  Row row{};
  const EncoderChoice choice = FullRow(codecID, encoderType, &row);
  if (choice != EncoderChoice::kOk) return choice;
  // Checked after the full lookup, so an unknown codec id is still reported as kBadCodecID, and KP
  // types keep their tighter limit of 3.
  if (encoderType > 7) return EncoderChoice::kBadType;
  param->type = row.type;
  param->rateControl = RateOf(encoderType);
  return EncoderChoice::kOk;
}

EncoderChoice ChooseMREncoder(int codecID, int encoderType, VideoCodecParam* param) {
  // Caught before the full table, which would give kEncKpIntel for codec id 3 with these types and
  // leave igop alone for codec id 2.
  if ((codecID == 2 || codecID == 3) && (encoderType == 2 || encoderType == 3)) {
    param->type = codecID == 2 ? kEncHevcHard : kEnc264Hard;
    param->rateControl = RateOf(encoderType);
    if (codecID == 2) param->igop = 0;
    return EncoderChoice::kOk;
  }
  return ChooseEncoder(codecID, encoderType, param);
}

bool EncoderOverrideIdentity(int configured, int* codecID, int* encoderType) {
  struct Identity {
    int codecID, encoderType;
  };
  // Indexed by the configured value, like kCodes in ApplyEncoderOverride, so a new value needs an
  // entry in both and wider bounds. The types are odd, so RateOf gives the CRF that the override
  // forces. Value 7 stands for codec id 0 with type 9: software H.264 with igop 1.
  static constexpr Identity kIdentities[] = {{0, 1}, {0, 3}, {2, 1}, {2, 3}, {3, 1},
                                             {0, 7}, {2, 7}, {0, 9}, {0, 11}, {0, 13}};
  if (configured < 0 || configured > 9) return false;
  *codecID = kIdentities[configured].codecID;
  *encoderType = kIdentities[configured].encoderType;
  return true;
}

void ApplyEncoderOverride(int configured, bool fullTable, VideoCodecParam* param) {
  static constexpr uint32_t kCodes[] = {kEnc264Soft,  kEnc264Hard,  kEncHevcSoft, kEncHevcHard, kEncKpSoft,
                                        kEnc264Nvidia, kEncHevcNvidia, kEnc264Soft, kEnc264Hard, kEnc264Nvidia};
  if (configured < 0 || configured > 9) return;
  // Returns before any write, so a value of 7 to 9 on the short path leaves type and rate as
  // chosen.
  if (!fullTable && configured > 6) return;
  param->type = kCodes[configured];
  param->rateControl = kRateCrf;
  if (fullTable) param->igop = configured >= 7 ? 1 : 0;
}

bool IsSoftwareEncoder(uint32_t type) {
  return type == kEnc264Soft || type == kEncHevcSoft || type == kEncKpSoft;
}

bool IsVendorEncoder(uint32_t type) {
  return type == kEnc264Hard || type == kEnc264Intel || type == kEnc264Nvidia || type == kEncHevcHard ||
         type == kEncHevcIntel || type == kEncHevcNvidia;
}

// Any code not counted as Intel leads to Intel, so repeated calls swing between the two vendors:
// 264h, 264N, 264I, 264N. The caller has to limit the retries.
uint32_t OtherVendorEncoder(int codecID, uint32_t type) {
  if (codecID == 3) return kEncKpSoft;
  if (codecID == 2) return type == kEncHevcHard || type == kEncHevcIntel ? kEncHevcNvidia : kEncHevcIntel;
  return type == kEnc264Hard || type == kEnc264Intel ? kEnc264Nvidia : kEnc264Intel;
}

uint32_t SoftwareEncoderOf(int codecID) { return codecID == 3 ? kEncKpSoft : kEnc264Soft; }

bool UpdateFallback(int codecID, int encoderType, VideoCodecParam* param) {
  // Types 0 and 1 are the software rows already, and types above 7 are not in the short table.
  if (encoderType < 2 || encoderType > 7) return false;
  param->type = SoftwareEncoderOf(codecID);
  param->rateControl = encoderType == 2 ? kRateCbr : kRateCrf;
  return true;
}

bool CaptureSizeFallback(int codecID, int encoderType, VideoCodecParam* param) {
  // Tests the record's code as well as the encoder type, because an override may have put a
  // hardware code under a software type. It has to be read before the type is replaced below.
  const bool retried = param->type == kEnc264Hard || param->type == kEncHevcHard ||
                       (encoderType >= 4 && encoderType <= 7);
  if (!retried) return false;
  param->type = codecID == 3 ? kEncKpSoft : codecID == 2 ? kEncHevcSoft : kEnc264Soft;
  // For other types the rate stays: a retried type 5 keeps what the record holds.
  if (encoderType == 3) param->rateControl = kRateCrf;
  if (encoderType == 2) param->rateControl = kRateCbr;
  return true;
}

bool WatchdogFallback(int codecID, int encoderType, VideoCodecParam* param) {
  switch (codecID) {
    case 0:
      if (encoderType < 0 || encoderType > 13) return false;
      param->type = kEnc264Soft;
      param->rateControl = RateOf(encoderType);
      // Repeats the igop of the H.264 rows, so type 9 restarts in software with CRF and igop 1.
      param->igop = encoderType >= 8 ? 1 : 0;
      return true;
    case 2:
      if (encoderType < 0 || encoderType > 13) return false;
      param->type = kEncHevcSoft;
      param->rateControl = RateOf(encoderType);
      if (encoderType != 2 && encoderType != 3) param->igop = 0;
      return true;
    // The encoder type is not checked here, and rate and igop stay as they were.
    case 3:
      // A silent 'inl+' goes to the software KP encoder, as a failed
      // creation does; asking for 'inl+' again would only fall silent again.
      param->type = kEncKpSoft;
      return true;
    default: return false;
  }
}

bool IsHevcEncoder(uint32_t type) {
  return type == kEncHevcSoft || type == kEncHevcHard || type == kEncHevcIntel || type == kEncHevcNvidia;
}

// KP codes count as H.264 here, so code that must tell them apart has to ask IsKpEncoder, as
// PacketCodecOf does.
bool IsH264Encoder(uint32_t type) {
  return type == kEnc264Soft || type == kEnc264Hard || type == kEncKpSoft || type == kEncKpIntel ||
         type == kEnc264Intel || type == kEnc264Nvidia;
}

bool IsKpEncoder(uint32_t type) { return type == kEncKpSoft || type == kEncKpIntel; }

int PacketCodecOf(uint32_t type) {
  if (IsHevcEncoder(type)) return 2;
  if (IsKpEncoder(type)) return 3;
  return 0;
}

// The rate matters only where the name carries it: Nvidia codes have one name for both, and
// software KP reads crf whatever the rate.
const char* EncoderReportName(uint32_t type, uint32_t rateControl) {
  const bool cbr = rateControl == kRateCbr;
  if (type == kEnc264Hard || type == kEnc264Intel) return cbr ? "Intel Hard H264 cbr" : "Intel Hard H264 crf";
  if (type == kEnc264Nvidia) return "Nvidia Hard H264";
  if (type == kEnc264Soft) return cbr ? "Soft H264 cbr" : "Soft H264 crf";
  if (type == kEncKpSoft) return "Soft 264+ crf";
  if (type == kEncHevcHard || type == kEncHevcIntel) return cbr ? "Intel Hard HEVC cbr" : "Intel Hard HEVC crf";
  if (type == kEncHevcNvidia) return "Nvidia Hard HEVC";
  if (type == kEncHevcSoft) return cbr ? "Soft HEVC cbr" : "Soft HEVC crf";
  if (type == EncoderCode("VP8h") || type == EncoderCode("VP8s")) return "VP8";
  return nullptr;
}

}  // namespace avcore
