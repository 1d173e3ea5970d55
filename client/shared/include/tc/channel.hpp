// The private session channel between a parent program and a child it started:
// one socket pair per direction, carrying length-prefixed "TCIP" frames.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tc {

// One channel message. Parts are byte strings; all but the few binary parts of
// kinds 35, 36 and 37 are UTF-8 text without NUL.
struct Packet {
  std::int32_t kind = 0;
  std::uint32_t id = 0;
  std::vector<std::string> parts;
};

inline constexpr std::size_t max_packet_parts = 155;
inline constexpr std::size_t max_packet_body = 2097152;

// One side of a channel. Destroying it closes `write`, then `read`, which ends
// the channel for the other side.
struct Endpoint {
  int read = -1;
  int write = -1;
  std::mutex write_lock;
  // Readable once stop_reader was called: wakes a reader blocked in read_packet.
  int stop = -1;

  Endpoint(int read_fd, int write_fd);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();
};

// Builds the frame body. Throws "Invalid session protocol message.".
std::vector<unsigned char> encode_packet(const Packet& packet);
// Parses and validates a body. Throws "Invalid session protocol message." or
// "Invalid UTF-8 text.".
Packet decode_packet(const std::vector<unsigned char>& body);

// Sends one frame; frames of concurrent writers never interleave.
// Throws "Invalid session protocol message." or "The isolated session disconnected.".
void write_packet(Endpoint& endpoint, const Packet& packet);
// Blocks until one whole frame has arrived (or stop_reader is called).
// Throws "The isolated session disconnected.", "Invalid session protocol
// message." or "Invalid UTF-8 text.".
Packet read_packet(Endpoint& endpoint);

// Creates both directions; first the parent's end, second the child's end.
// Every descriptor is close-on-exec: the launchers hand the child's two over
// explicitly. Throws "Could not create private session channels.".
std::pair<std::unique_ptr<Endpoint>, std::unique_ptr<Endpoint>> create_private_channels();

// Makes both descriptors close-on-exec, so that nothing the child starts can
// inherit its channel. Throws "Could not protect session handles.".
void protect_endpoint(Endpoint& endpoint);

// Wakes the reader blocked in read_packet on this endpoint (it throws "The
// isolated session disconnected."), then joins the thread. Reads on the
// endpoint fail from then on. An empty thread object returns at once.
void stop_reader(Endpoint& endpoint, std::thread& reader);

// Parses a child's two command-line descriptor numbers ("<read> <write>").
// Returns false when either is not a plain unsigned decimal descriptor number.
bool parse_endpoint_arguments(const char* read_text, const char* write_text, int& read_fd, int& write_fd);

}  // namespace tc
