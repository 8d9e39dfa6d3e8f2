// The words a person reads when a recording cannot be played: what failed,
// for which recording address, and what to try. The causes come from two
// places: the coordinator's start result (before the feed runs) and the
// feed's start failure text (the address does not parse, the cluster does
// not answer or refuses, the recording is not there). No state; any thread.
#pragma once

#include <QString>
#include <cstdint>

// The message for a dc_start_play result; empty for a start and for a
// version the update check deals with (kDcVersionMismatch).
QString start_result_text(int32_t result, const QString& conference_url);

// The message for the feed's start failure `feed_text` (UTF-8, one of the
// storage stack's error texts or "bad url:<address>").
QString feed_failure_text(const QString& feed_text, const QString& conference_url);

// The recording's version (the address's first part) is one this player
// cannot play and no update is offered.
QString version_failure_text(const QString& conference_url);
