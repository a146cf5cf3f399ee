/*
 * Tests the logging observer against in-memory outputs. Each test builds an observer over a
 * serializing or printing consumer, reports events, ends it with Close, CloseAndWait or by
 * dropping its last reference, and then checks the bytes the output received. Records parses a
 * serialized log back into messages: it checks the header, reads each varint length and decodes
 * the message, so tests can check ids, order and the size of each length prefix. Local streams can
 * fail writes after a count, hold one write back, or return one byte per read. Many tests scope
 * the observer in a block because destroying the last reference waits for the consumer, so the
 * output is final once the block ends.
 */
#include "localkx/proxycommand/observer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/eof.h"
#include "svc/connection_log/connection_log.pb.h"
#include "svc/proto.h"

namespace kx::localkx::proxycommand {
namespace {

// An output that keeps what was written; it can fail writes after `fail_after` calls.
class MemOut final : public Stream {
 public:
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  // A failed call is not counted in writes_, and fail_after_ of -1 never fails. For example,
  // FailAfter(2) lets two writes through and fails the third and every later one.
  Result<void> Write(std::span<const uint8_t> d) override {
    std::lock_guard l(mu_);
    if (fail_after_ >= 0 && writes_ >= fail_after_) return Error("disk full");
    ++writes_;
    data_.append(reinterpret_cast<const char*>(d.data()), d.size());
    return Ok();
  }
  Result<void> CloseWrite() override { return Ok(); }
  Result<void> Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    return Ok();
  }
  std::string data() {
    std::lock_guard l(mu_);
    return data_;
  }
  int closes() {
    std::lock_guard l(mu_);
    return closes_;
  }
  // Not taken under mu_: tests set it before the observer, and so before any consumer write.
  void FailAfter(int n) { fail_after_ = n; }

 private:
  std::mutex mu_;
  std::string data_;
  int writes_ = 0, closes_ = 0;
  int fail_after_ = -1;
};

// Splits a traffic log into its records.
std::vector<connection_log::LogRequest> Records(std::string_view log, std::vector<size_t>* prefixes = nullptr) {
  // The header is the 10-byte marker plus the version byte, 11 bytes in all, so the first record
  // starts at offset 11.
  EXPECT_GE(log.size(), 11u);
  EXPECT_EQ(log.substr(0, 11), std::string_view("GatewayLog\x02", 11));
  std::vector<connection_log::LogRequest> out;
  size_t pos = 11;
  while (pos < log.size()) {
    uint64_t len = 0;
    int shift = 0;
    size_t start = pos;
    // Reads a base-128 varint with the least significant group first, continuing while the high
    // bit is set. For example, 0xAC 0x02 gives 0x2C, which is 44, plus 2 shifted by 7, which is
    // 256, so 300.
    while (true) {
      uint8_t b = log[pos++];
      len |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    // Stores how many bytes the length prefix took, which is pos minus start.
    if (prefixes) prefixes->push_back(pos - start);
    connection_log::LogRequest r;
    EXPECT_TRUE(svc::Decode(log.substr(pos, len), &r));
    out.push_back(r);
    pos += len;
  }
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reports one of every kind of event.
void ReportAll(RequestObserver& o) {
  // Each reply observer is called right after its report, so the log holds each request directly
  // followed by its reply: nine records in all. ASSERT failures here return only from ReportAll.
  auto g = o.GlobalRequest({"tcpip-forward", true, std::string_view("\x00\x01", 2)});
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)(true, "ok"));
  auto c = o.ChannelRequest(7, {"shell", false, ""});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)(false, ""));
  ASSERT_TRUE(o.Io(OUTGOING, 7, Bytes("hi\n")));
  auto n = o.NewChannel({"direct-tcpip", "\xab"});
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->Accept(3));
  auto m = o.NewChannel({"session", ""});
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Reject(2, "no"));
}

// The nine ReportAll records plus the 300-byte Io make ten. Requests and channel opens share one
// id counter, taking 1 to 4 in report order.
TEST(TrafficLog, RecordsHeaderIdsAndPrefixes) {
  auto out = std::make_shared<MemOut>();
  {
    auto o = NewRequestObserver(Context::Background(), NewSerializingRequestConsumer(out));
    ReportAll(*o);
    std::string big(300, 'x');
    ASSERT_TRUE(o->Io(INCOMING, 9, Bytes(big)));
    // Leaving the block drops the only reference, which waits for the consumer, so the data and
    // the close count read below are final.
    o->Close();
  }
  std::string log = out->data();
  EXPECT_EQ(out->closes(), 1);
  std::vector<size_t> prefixes;
  auto rs = Records(log, &prefixes);
  ASSERT_EQ(rs.size(), 10u);
  EXPECT_EQ(rs[0].request().id(), 1u);
  EXPECT_TRUE(rs[0].request().isglobal());
  // A global request is logged with channel id 0.
  EXPECT_EQ(rs[0].request().channelid(), 0);
  EXPECT_EQ(rs[0].request().request().payload(), std::string("\x00\x01", 2));
  EXPECT_EQ(rs[1].reply().id(), 1u);
  EXPECT_EQ(rs[1].reply().data(), "ok");
  EXPECT_EQ(rs[2].request().id(), 2u);
  EXPECT_EQ(rs[2].request().channelid(), 7);
  EXPECT_FALSE(rs[2].request().isglobal());
  EXPECT_EQ(rs[3].reply().id(), 2u);
  EXPECT_EQ(rs[3].reply().channelid(), 7);
  EXPECT_EQ(rs[4].io().data(), "hi\n");
  EXPECT_EQ(rs[4].io().direction(), connection_log::OUTGOING);
  EXPECT_EQ(rs[5].newchannel().id(), 3u);
  // The accept record carries both the open's id and the chanId given to Accept, which here happen
  // to be the same value, 3.
  EXPECT_EQ(rs[6].newchannelreplyaccept().id(), 3u);
  EXPECT_EQ(rs[6].newchannelreplyaccept().chanid(), 3);
  EXPECT_EQ(rs[7].newchannel().id(), 4u);
  EXPECT_EQ(rs[8].newchannelreplyreject().id(), 4u);
  EXPECT_EQ(rs[8].newchannelreplyreject().reason(), 2u);
  EXPECT_EQ(rs[9].io().data().size(), 300u);
  // A message under 128 bytes has a one-byte length, the 300-byte data record a two-byte one.
  EXPECT_EQ(prefixes[0], 1u);
  // The Io record holds 300 data bytes plus its fields, so its message exceeds 127 bytes and needs
  // a second length byte.
  EXPECT_EQ(prefixes[9], 2u);
  // Each record's message starts with its variant's two-byte key.
  EXPECT_EQ(log.substr(12, 2), "\xc2\x0c");
}

// With no events, only the header reaches the output. Dropping the reference waits for the
// consumer before the data is read.
TEST(TrafficLog, EndedBeforeAnyEventLeavesOnlyTheHeader) {
  auto out = std::make_shared<MemOut>();
  auto o = NewRequestObserver(Context::Background(), NewSerializingRequestConsumer(out));
  o->Close();
  o->Done().Wait();
  o.reset();
  EXPECT_EQ(out->data(), std::string("GatewayLog\x02", 11));
}

// The printing consumer frames the records with a start line and a closing line. Request and reply
// payloads are printed in hex, for example the bytes 0 and 1 as 0001, while Io data appears as it
// was sent.
TEST(TrafficLog, PrintedForms) {
  auto out = std::make_shared<MemOut>();
  {
    auto o = NewRequestObserver(Context::Background(), NewPrintingRequestConsumer(out));
    ReportAll(*o);
    o->Close();
  }
  EXPECT_EQ(out->data(),
            "**Starting observer\n"
            "**Request**channel:global**id:1* type tcpip-forward, want_reply: true \n0001\n**\n"
            "**Reply**channel:global*id:1** status: true\n6f6b\n**\n"
            "**Request**channel:7**id:2* type shell, want_reply: false \n\n**\n"
            "**Reply**channel:7*id:2** status: false\n\n**\n"
            "**Io**channel:7*direction:1:data:hi\n\n"
            "**NewChannel**id:3*type:direct-tcpip*data:ab\n"
            "**NewChannelAccept**id:3*channelId:3\n"
            "**NewChannel**id:4*type:session*data:\n"
            "**NewChannelReject**id:4*reason:2*message:no\n"
            "**Observer closed\n");
  EXPECT_EQ(out->closes(), 1);
}

// The reply observers g and n were obtained before Close, yet they are refused as well. A plain
// Close leaves Err empty because the consumer did not fail.
TEST(TrafficLog, ClosedObserverRefusesEverything) {
  auto out = std::make_shared<MemOut>();
  auto o = NewRequestObserver(Context::Background(), NewSerializingRequestConsumer(out));
  auto g = o->GlobalRequest({"x", true, ""});
  ASSERT_TRUE(g);
  auto n = o->NewChannel({"session", ""});
  ASSERT_TRUE(n);
  o->Close();
  o->Done().Wait();
  // Let the consumer finish closing its output.
  for (int i = 0; i < 4000 && out->closes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto closed = [](const auto& r) { return !r && r.error().Is(ErrClosedObserver); };
  EXPECT_TRUE(closed(o->GlobalRequest({"x", false, ""})));
  EXPECT_TRUE(closed(o->ChannelRequest(1, {"x", false, ""})));
  EXPECT_TRUE(closed(o->NewChannel({"session", ""})));
  EXPECT_TRUE(closed(o->Io(INCOMING, 1, Bytes("a"))));
  EXPECT_TRUE(closed((*g)(true, "")));
  EXPECT_TRUE(closed((*n)->Accept(1)));
  EXPECT_TRUE(closed((*n)->Reject(1, "")));
  EXPECT_EQ(o->Err(), std::nullopt);
  EXPECT_EQ(ErrClosedObserver.Message(), "RequestObserver: attempted to observe with closed RequestObserver");
}

TEST(TrafficLog, FailingOutputEndsTheObserver) {
  // In both cases the output stays unclosed, Err carries the write's error, and later reports are
  // refused. The first Io result is ignored because the failure may already have ended the
  // observer.
  for (int fail_after : {0, 2}) {  // the header, then the first record
    auto out = std::make_shared<MemOut>();
    out->FailAfter(fail_after);
    auto o = NewRequestObserver(Context::Background(), NewSerializingRequestConsumer(out));
    (void)o->Io(INCOMING, 1, Bytes("a"));
    o->Done().Wait();
    ASSERT_TRUE(o->Err());
    EXPECT_EQ(o->Err()->Message(), "disk full");
    // This matches the rule in Consume that a failed write leaves the output open.
    EXPECT_EQ(out->closes(), 0);
    EXPECT_TRUE(o->Io(INCOMING, 1, Bytes("b")).error().Is(ErrClosedObserver));
  }
}

// The write of the last record taken is still under way when the observer is
// closed, as when a hangup ends the session: CloseAndWait returns only once it
// is written and the output closed, while another reference keeps the observer.
TEST(TrafficLog, CloseAndWaitReturnsWithTheLastRecordWrittenAndTheOutputClosed) {
  class Gated final : public Stream {
   public:
    using Stream::Write;
    Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
    // Holds back the record that carries "last" until Open().
    Result<void> Write(std::span<const uint8_t> d) override {
      std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
      std::unique_lock l(mu_);
      // Writes whose text lacks "last" pass at once. The write carrying it waits on cv_ until Open
      // sets open_ and notifies.
      cv_.wait(l, [&] { return open_ || text.find("last") == std::string_view::npos; });
      data_.append(text);
      return Ok();
    }
    Result<void> CloseWrite() override { return Ok(); }
    Result<void> Close() override {
      std::lock_guard l(mu_);
      closed_ = true;
      return Ok();
    }
    void Open() {
      std::lock_guard l(mu_);
      open_ = true;
      cv_.notify_all();
    }
    std::string data_;  // guarded by mu_
    bool open_ = false, closed_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
  };
  auto out = std::make_shared<Gated>();
  auto o = NewRequestObserver(Context::Background(), NewPrintingRequestConsumer(out));
  // The second reference keeps the observer alive, so only CloseAndWait can provide the wait here.
  auto kept = o;
  ASSERT_TRUE(o->Io(OUTGOING, 1, Bytes("last")));  // taken: the consumer now writes it
  // The held write is released only after Done has fired, so it can complete only once
  // CloseAndWait has closed the observer. CloseAndWait must still wait for that record, the
  // closing line and the output's Close.
  std::jthread opener([&] {
    o->Done().Wait();
    out->Open();
  });
  o->CloseAndWait();
  // Gated's writes change data_ under mu_, so it is read under the same lock.
  std::lock_guard l(out->mu_);
  EXPECT_EQ(out->data_, "**Starting observer\n**Io**channel:1*direction:1:data:last\n**Observer closed\n");
  EXPECT_TRUE(out->closed_);
}

// Both buffers are overwritten right after their reports return. The log must still hold the
// original bytes: two records, because g is never called.
TEST(TrafficLog, ReportsCopyTheirBytes) {
  auto out = std::make_shared<MemOut>();
  {
    auto o = NewRequestObserver(Context::Background(), NewSerializingRequestConsumer(out));
    std::string payload = "first";
    auto g = o->GlobalRequest({"t", false, payload});
    payload = "XXXXX";
    std::string buf = "data";
    ASSERT_TRUE(o->Io(INCOMING, 1, Bytes(buf)));
    buf = "ZZZZ";
    o->Close();
  }
  auto rs = Records(out->data());
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].request().request().payload(), "first");
  EXPECT_EQ(rs[1].io().data(), "data");
}

// Four threads each make 50 requests, 200 in all. The ids must be exactly 1 to 200 with no
// repeats, and every reply must follow its own request in the log.
TEST(TrafficLog, ConcurrentReportersGetDistinctIds) {
  auto out = std::make_shared<MemOut>();
  {
    auto o = NewRequestObserver(Context::Background(), NewSerializingRequestConsumer(out));
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto r = o->ChannelRequest(1, {"x", true, ""});
          ASSERT_TRUE(r);
          ASSERT_TRUE((*r)(true, ""));
        }
      });
    }
    // Clearing the vector joins the jthreads, so every report has returned before Close.
    ts.clear();
    o->Close();
  }
  std::set<uint64_t> ids;
  std::set<uint64_t> requested;
  for (auto& r : Records(out->data())) {
    if (r.has_request()) {
      ids.insert(r.request().id());
      requested.insert(r.request().id());
    } else {
      EXPECT_TRUE(requested.count(r.reply().id())) << "reply before its request";
    }
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 200u);
}

// Returns fewer bytes than asked.
class Trickle final : public Stream {
 public:
  using Stream::Write;
  // Returns one byte per call and then 0, which is end of stream.
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (left_.empty()) return size_t{0};
    out[0] = left_[0];
    left_.erase(0, 1);
    return size_t{1};
  }
  Result<void> Write(std::span<const uint8_t>) override { return Ok(); }
  Result<void> CloseWrite() override { return Ok(); }
  Result<void> Close() override { return Ok(); }

 private:
  std::string left_ = "ab";
};

// Each one-byte read becomes its own Io record on channel 5. The zero-byte reads report nothing,
// so the log holds two records.
TEST(TrafficLog, ReaderReportsExactlyTheBytesRead) {
  auto out = std::make_shared<MemOut>();
  {
    auto o = NewRequestObserver(Context::Background(), NewSerializingRequestConsumer(out));
    Trickle t;
    channelReader r(o, INCOMING, t, 5);
    uint8_t buf[16];
    EXPECT_EQ(*r.Read(buf), 1u);
    EXPECT_EQ(*r.Read(buf), 1u);
    EXPECT_EQ(*r.Read(buf), 0u);
    o->Close();
    // Any report after Close would be refused, but an end-of-stream read reports nothing, so it
    // still succeeds.
    EXPECT_TRUE(r.Read(buf).has_value());  // end of stream is not reported, so it does not fail
  }
  auto rs = Records(out->data());
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].io().data(), "a");
  EXPECT_EQ(rs[1].io().data(), "b");
  EXPECT_EQ(rs[1].io().channelid(), 5);
}

// The null observer takes every kind of report, and even after Close its Done context has not
// ended.
TEST(TrafficLog, NullObserverAcceptsEverythingAndNeverEnds) {
  auto o = NullRequestObserver();
  ReportAll(*o);
  o->Close();
  EXPECT_FALSE(o->Done().Done());
  EXPECT_EQ(o->Err(), std::nullopt);
  EXPECT_TRUE(o->Io(INCOMING, 1, Bytes("x")));
}

}  // namespace
}  // namespace kx::localkx::proxycommand
