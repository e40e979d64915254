// The test peer's payload builders are the server side's own (poc_signal_server).
#pragma once

#include "server_messages.h"

namespace ptt {
namespace peer_msg = server_msg;
}  // namespace ptt
