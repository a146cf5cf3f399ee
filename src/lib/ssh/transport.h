// SSH transport layer (RFC 4253): version exchange, binary packets with
// sequence numbers, key exchange with re-keying, and the cipher/MAC tables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/stream.h"
#include "lib/ssh/keys.h"

namespace kx::ssh {

// Message numbers (RFC 4250 section 4.1 and OpenSSH extensions).
enum Msg : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPkOk = 60,  // also INFO_REQUEST and PASSWD_CHANGEREQ
  kMsgUserauthInfoResponse = 61,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Every transport failure wraps this sentinel; the peer's disconnect carries
// its reason code as a payload (DisconnectReason).
extern const Error kErrConnectionLost;  // "ssh: connection lost"
extern const Error kErrKexFailed;       // "ssh: key exchange failed"
extern const Error kErrHostKey;         // "ssh: host key rejected"

struct DisconnectReason {
  uint32_t code = 0;
  std::string description;
};

// The algorithms this library implements, preferred first. Settable lists in
// Algorithms must be subsets; unknown names are refused at handshake time.
const std::vector<std::string>& SupportedKex();
const std::vector<std::string>& SupportedCiphers();
const std::vector<std::string>& SupportedMacs();
const std::vector<std::string>& SupportedHostKeyAlgos();

struct Algorithms {
  std::vector<std::string> kex;        // empty: SupportedKex()
  std::vector<std::string> ciphers;    // empty: SupportedCiphers()
  std::vector<std::string> macs;       // empty: SupportedMacs()
  std::vector<std::string> host_keys;  // client: accepted host-key algorithms; empty: all
};

// What a handshake agreed on.
struct Negotiated {
  std::string kex, host_key, cipher_in, cipher_out, mac_in, mac_out;
};

// Checks the server's host key; an error refuses it.
using HostKeyCallback = std::function<Result<void>(const PublicKey& key)>;

struct TransportConfig {
  bool server = false;
  std::string version = "SSH-2.0-kx_ssh";  // our identification string
  Algorithms algorithms;
  // Re-key after this many bytes in either direction or this much time.
  uint64_t rekey_bytes = 1ull << 30;
  Duration rekey_interval = std::chrono::hours(1);
  Clock* clock = nullptr;  // default: SystemClock()
  // Client: host-key check (required). Server: the host keys.
  HostKeyCallback host_key_callback;
  std::vector<std::shared_ptr<Signer>> host_keys;
};

namespace internal {
class DirectionState;
class KexState;
}  // namespace internal

// Safe for one reader thread plus any number of writer threads. Messages that
// writers send during a key exchange are queued and sent once it completes.
class Transport {
 public:
  Transport(StreamPtr stream, TransportConfig config);
  ~Transport();

  // Version exchange and the first key exchange; ends early with the context.
  Result<void> Handshake(const Context& ctx);

  // The next message that is not a transport message (ignore, debug, key
  // exchange and extension info are handled here). Errors wrap kErrConnectionLost.
  Result<std::string> ReadPacket();
  Result<void> WritePacket(std::string payload);
  // Sends a disconnect message (best effort) and closes the stream.
  void Disconnect(uint32_t reason, std::string_view description);
  // Closes the stream; a blocked ReadPacket returns an error.
  void Close();

  const std::string& SessionId() const { return session_id_; }
  const std::string& ClientVersion() const { return client_version_; }
  const std::string& ServerVersion() const { return server_version_; }
  const PublicKey& ServerHostKey() const { return server_host_key_; }
  Negotiated Algorithms() const;
  // The peer's "server-sig-algs" (client) from SSH_MSG_EXT_INFO; empty when none came.
  std::vector<std::string> ServerSigAlgs() const;
  // True when the client announced ext-info-c (server side).
  bool PeerWantsExtInfo() const { return peer_ext_info_; }
  int KexCount() const;

 private:
  friend class internal::KexState;
  Result<std::string> ReadRaw();
  Result<void> WriteRaw(std::string_view payload);  // caller holds wmu_
  Result<void> RunKex(std::string peer_kexinit);
  Result<void> SendKexInitLocked();
  std::string BuildKexInit();
  Result<void> Fail(const Error& e);

  StreamPtr stream_;
  TransportConfig cfg_;
  std::string client_version_, server_version_;
  std::string session_id_;
  PublicKey server_host_key_;
  bool peer_ext_info_ = false;
  bool strict_ = false;
  bool first_kex_done_ = false;

  // Reader side (one thread).
  std::unique_ptr<internal::DirectionState> in_;
  static constexpr size_t kReadBuffer = 64 * 1024;
  std::vector<char> rbuf_;
  size_t rpos_ = 0, rend_ = 0;  // unread bytes of rbuf_
  uint32_t seq_in_ = 0;
  // The next n unread bytes, in place (good until the next call), read from
  // the stream as needed; they stay unread.
  Result<char*> Peek(size_t n);
  Result<void> ReadExact(size_t n, std::string& out);
  Result<std::string> ReadLine();

  mutable std::mutex wmu_;
  std::unique_ptr<internal::DirectionState> out_;  // guarded by wmu_
  uint32_t seq_out_ = 0;                           // guarded by wmu_
  std::string wbuf_;                               // guarded by wmu_: the packet being sent
  bool kex_in_progress_ = false;                   // guarded by wmu_
  bool sent_kexinit_ = false;                      // guarded by wmu_
  std::string my_kexinit_;                         // guarded by wmu_
  std::deque<std::string> pending_;                // guarded by wmu_
  uint64_t bytes_since_kex_ = 0;                   // guarded by wmu_ (both directions)
  SystemTime last_kex_{};                          // guarded by wmu_
  int kex_count_ = 0;                              // guarded by wmu_
  Negotiated negotiated_;                          // guarded by wmu_
  std::vector<std::string> server_sig_algs_;       // guarded by wmu_
  std::optional<Error> failed_;                    // guarded by wmu_
};

}  // namespace kx::ssh
