// MediaDrawText: a text box (geo type 7), one piece of text in a rectangle
// with a colour, a font size (the pen width), a font family code and an
// angle. It is made in one step (typed text here, a command-5 packet or a
// record from elsewhere) and then moved, resized and turned like the
// rectangle family.
//
// Its record: geo header, angle, colour index, font code, font size and a
// length word (text length n in bits 1-15, detail flag in bit 0), then in
// the detail form the rectangle and the n text bytes, in the summary form
// the rectangle's left and top. A text longer than the length word can
// carry is refused when it is made, so every record says what it holds.
// The text of a box that has text is never replaced by a record.
//
// Threads: no lock; the drawing manager calls every operation under its
// shape lock (see draw_base.h).
#pragma once

#include <string>

#include "inkgeo/shapes/draw_base.h"

class MediaDrawText : public MediaDrawBase {
 public:
  // Header (4), angle (4), colour, font code, font size (3), length word (2).
  static constexpr int32_t kRecordFixedSize = 13;
  // Rectangle (8) before the text bytes in the detail form.
  static constexpr int32_t kDetailExtra = 8;
  // Left and top (4) in the summary form.
  static constexpr int32_t kSummaryExtra = 4;
  // The most text bytes a record's length word carries (15 bits).
  static constexpr int32_t kMaxTextLength = 0x7fff;
  // The renders draw at most this many bytes of a text.
  static constexpr size_t kMaxDrawnBytes = 127;
  static constexpr int64_t kFinishAfterMs = 300000;

  MediaDrawText() = default;
  ~MediaDrawText() override;

  // Draws the new text box once: 0; -1 no action; -2 not drawn (status 6),
  // or a text longer than kMaxTextLength; -20 already drawn.
  int32_t DrawGeoElement(GEO_DrawActionParam* action) override;
  int32_t MoveGeoElement(GEO_DrawActionParam* action) override;
  int32_t RePaintGeoElement(uint8_t* work, int32_t workLength, uint8_t drawFlag, int32_t layer,
                            int32_t tag) override;
  bool CheckeSelected(GEO_Point* point, void* out, int32_t outLength) override;
  // 21 + n (detail), 17 (summary), 13 (no text in a record read), 4 (not
  // finished); 0 when left out (deleted, unplaced, empty); -5 short buffer.
  int32_t SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) override;
  // Bytes consumed; -1 short header or another box's record, -2 short
  // fixed part, -3 short detail or summary part.
  int32_t UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t* work,
                            int32_t workLength, GEO_Rect* repaintArea, GeoLostSet* lostSet,
                            uint16_t remoteSequence, uint8_t* localDelete) override;
  void SetForceFinish(uint8_t user) override;
  // A detail record of a box without text: the size with the record's
  // text; of a box with text: the size as it stands (its text stays). A
  // summary that brings a box back to life: the size as it stands.
  int32_t GrowthOfRecord(const uint8_t* buffer, int32_t length, int32_t* recordLength) const override;
  // A summary announcing n bytes of text: the size with them.
  int32_t WholeSizeOfSummary(const uint8_t* buffer, int32_t length, int32_t* recordLength) const override;
  // The size with the step's text added; as it stands for a step the box
  // refuses (drawn already, or the text too long for a record).
  int32_t GrowthOfStep(const GEO_DrawActionParam& action) override;
  int32_t GetSerlizeDataLen() override { return static_cast<int32_t>(m_text.size()) + kRecordFixedSize + kDetailExtra; }
  bool HoldsNothing() override { return m_text.empty(); }
  void SynGeoDataToOther() override;
  // Resize (handles 1-8) or turn (handle 9); kind, colour and width are
  // not used. Any other handle changes nothing.
  int32_t EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point, GEO_Rect* repaintArea,
                       int32_t mouseStatus) override;
  GeoDescribeText getGeoDescribe() override;
  int32_t getFirstPoint(GEO_Point* out) override { return boxFirstPoint(out); }
  int32_t swapOptData(GEO_OptData* entry) override { return swapBoxOptData(entry); }

  const std::string& text() const { return m_text; }
  int32_t fontType() const { return m_fType; }
  GEO_Rect bounds() const { return m_geoRect; }

 private:
  // The renders' font family of a font code: 1 -> 1, 2 -> 2, 4 -> 3, else 0.
  static int32_t FontFamily(int32_t fType);
  int32_t drawText(int32_t mode, const GEO_Rect& rect, GEO_Rect* out, uint32_t color, int32_t* fontSize,
                   int32_t translate, int32_t layer);
  void serlizeDrawCmd(const GEO_Rect& rect);
  bool differsFrom(const GEO_Rect& rect, bool summary, uint32_t color, int32_t size, float angle) const;
  // Whether a received record with text makes this box live again (it is
  // deleted or refused, and not its owner's own deleted one).
  bool broughtBackByRecord() const;

  std::string m_text;
  int32_t m_fType = 0;
  FrameEdit m_edit;
};
