// Short-term predictor helpers: NLSF spacing, NLSF to LPC conversion with the stability
// guard, bandwidth expansion and the inverse prediction gain.
// Thread: pure functions.
#pragma once

#include <cstdint>

namespace ptt {
namespace silk {

// Enforces the minimum spacing delta_min[0..order] on the ascending NLSFs in place.
void nlsf_stabilize(int32_t* nlsf_q15, const int32_t* delta_min_q15, int order);

// NLSFs (Q15) to prediction coefficients (Q12), made stable by repeated bandwidth expansion.
void nlsf_to_lpc_stable(int16_t* a_q12, const int32_t* nlsf_q15, int order);

// Chirps the coefficients by chirp_q16 (Q16, below 1.0).
void bandwidth_expand(int16_t* a_q12, int order, int32_t chirp_q16);

// Returns true when the filter is unstable; otherwise *inv_gain_q30 is its inverse gain.
bool lpc_unstable(int32_t* inv_gain_q30, const int16_t* a_q12, int order);

}  // namespace silk
}  // namespace ptt
