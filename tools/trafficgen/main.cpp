// trafficgen: sends numbered frames of UDP datagrams to a loopback port range
// in the header format the "packet" functions read.
//
//   trafficgen --port 5000 --ports 4 --packet-size 1024 --frame-packets 64 --frames 1000 --rate 100000
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "trafficgen/traffic.hpp"

int main(int argc, char** argv) {
  varek_traffic::TrafficPlan p;
  CLI::App app{"Sends frames of UDP datagrams (u64 frame, u32 index, data; little-endian) to 127.0.0.1"};
  app.add_option("--address", p.address, "Loopback IPv4 address")->capture_default_str();
  app.add_option("--port", p.start_port, "First destination port")->capture_default_str();
  app.add_option("--ports", p.ports, "Number of consecutive ports; packet i of a frame goes to port + i mod ports")
      ->capture_default_str();
  app.add_option("--packet-size", p.packet_size, "Datagram size in bytes, 12-byte header included")
      ->capture_default_str();
  app.add_option("--frame-packets", p.frame_packets, "Packets per frame")->capture_default_str();
  app.add_option("--first-frame", p.first_frame, "Number of the first frame")->capture_default_str();
  app.add_option("--frames", p.frames, "Frames to send")->capture_default_str();
  app.add_option("--rate", p.rate, "Packets per second (0: as fast as possible)")->capture_default_str();
  app.add_option("--max-seconds", p.max_seconds, "Stop sending after this many seconds (0: no limit)")
      ->capture_default_str();
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "Print nothing on success");
  CLI11_PARSE(app, argc, argv);

  if (auto err = varek_traffic::check_plan(p); !err.empty()) {
    fmt::print(stderr, "trafficgen: {}\n", err);
    return 2;
  }
  auto r = varek_traffic::send_traffic(p);
  if (!r.error.empty()) {
    fmt::print(stderr, "trafficgen: send failed after {} packets: {}\n", r.packets, r.error);
    return 1;
  }
  if (!quiet) {
    double pps = r.seconds > 0 ? r.packets / r.seconds : 0;
    fmt::print("sent {} packets ({} frames) in {:.3f} s: {:.0f} packets/s, {:.3f} Gbit/s\n", r.packets, p.frames,
               r.seconds, pps, pps * p.packet_size * 8 / 1e9);
  }
  return 0;
}
