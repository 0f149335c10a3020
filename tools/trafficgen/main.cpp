// trafficgen: sends numbered frames of UDP datagrams to a loopback port range
// in the header format the "packet" functions read, to one host or split
// over several (frame f to host f mod N, or every frame to every host).
//
//   trafficgen --port 5000 --ports 4 --packet-size 1024 --frame-packets 64 --frames 1000 --rate 100000
//   trafficgen --hosts 127.0.0.1,127.0.0.2,127.0.0.3 --port 5000 --frames 30000
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "trafficgen/traffic.hpp"

// Options fill a TrafficPlan, which is checked and then sent. The exit code is 2 for a refused
// plan, 1 for a send that failed part-way and 0 on success.
int main(int argc, char** argv) {
  varek_traffic::TrafficPlan p;
  CLI::App app{"Sends frames of UDP datagrams (u64 frame, u32 index, data; little-endian) to 127.0.0.1"};
  app.add_option("--address", p.address, "Loopback IPv4 address")->capture_default_str();
  std::string hosts;
  app.add_option("--hosts", hosts,
                 "Comma-separated IPv4 hosts replacing --address: frame f goes to host f mod N (as a front-end or "
                 "switch splits a stream over N servers)");
  app.add_flag("--every-host", p.every_host, "With --hosts: send every frame to every host");
  app.add_flag("--allow-private", p.allow_private,
               "Also send to private addresses (10/8, 172.16/12, 192.168/16), e.g. test network namespaces; "
               "without it only loopback is a destination");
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
  // Returns from main on --help or a bad option; the plan holds the user's values only after this
  // line.
  CLI11_PARSE(app, argc, argv);

  // Splits at commas, with the end of the string acting as a last comma. For "a,b" `at` goes 0, 2,
  // 4 and stops beyond size 3. "a," yields an empty second host, which check_plan then refuses as
  // not being an IPv4 address.
  for (size_t at = 0; !hosts.empty() && at <= hosts.size();) {
    const size_t comma = std::min(hosts.find(',', at), hosts.size());
    p.hosts.push_back(hosts.substr(at, comma - at));
    at = comma + 1;
  }
  if (auto err = varek_traffic::check_plan(p); !err.empty()) {
    fmt::print(stderr, "trafficgen: {}\n", err);
    return 2;
  }
  auto r = varek_traffic::send_traffic(p);
  if (!r.error.empty()) {
    // r.packets counts what went out before the error, so a partial run can be judged.
    fmt::print(stderr, "trafficgen: send failed after {} packets: {}\n", r.packets, r.error);
    return 1;
  }
  if (!quiet) {
    // Avoids dividing by zero when no time was measured.
    double pps = r.seconds > 0 ? r.packets / r.seconds : 0;
    // Gbit/s counts datagram bytes without IP and UDP headers: 100000 packets/s of 1024 bytes
    // print as 0.819. With --every-host a packet counts once however many hosts receive it, so
    // both rates are per host.
    fmt::print("sent {} packets ({} frames{}) in {:.3f} s: {:.0f} packets/s, {:.3f} Gbit/s\n", r.packets, p.frames,
               p.every_host ? fmt::format(", to each of {} hosts", p.hosts.size()) : std::string(), r.seconds, pps,
               pps * p.packet_size * 8 / 1e9);
  }
  return 0;
}
