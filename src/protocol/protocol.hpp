// Velto's peer wire protocol: every MessagePack record exchanged with peers (discovery, input,
// clipboard, file transfer, drag control) and with the input helper (InputCommand), as plain
// structs with byte-exact writers and hardened readers, and the recognition of a received
// message by its carrier.
#pragma once

#include "protocol/channels.hpp"
#include "protocol/clipboard_packets.hpp"
#include "protocol/discovery_packets.hpp"
#include "protocol/drag_control_packets.hpp"
#include "protocol/file_transfer_packet.hpp"
#include "protocol/helper_command.hpp"
#include "protocol/input_packets.hpp"
#include "protocol/message_recognition.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
