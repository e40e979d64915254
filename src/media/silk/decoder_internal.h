// Steps of the frame decoder shared between its source files.
// Thread: called with one state by its owner.
#pragma once

#include "media/silk/decoder_state.h"

namespace ptt {
namespace silk {

// Switches the internal rate (kHz) and resets what depends on it; no-op when unchanged.
void set_internal_rate(DecoderState* s, int fs_khz);

// Reads one frame's symbols into p and the pulses q[frame_length]; errors land in s->rc.error.
void decode_parameters(DecoderState* s, FrameParams* p, int* q);

}  // namespace silk
}  // namespace ptt
