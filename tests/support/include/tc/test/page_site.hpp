// A web app page of the size users meet, for page-load benchmarks: a Python
// HTTP/1.1 server (keep-alive, without Nagle's delay) on 127.0.0.1 with a
// free port, serving one page whose document pulls 150 subresources the way
// a bundled app does, and a WebSocket echo. Its contents are generated at
// start from a fixed seed, so every run serves the same bytes.
//
//   /                 the page (no-cache: fetched on every load); the query
//                     comes back in the title, so a load can be told apart
//   /static/app-NNN.js       60 scripts, one a large bundle   } immutable,
//   /static/style-NNN.css    30 style sheets, one large       } a year's
//   /static/font.ttf         one web font, named BenchFont    } max-age
//   /img/pic-NNN.png         59 images of 1 to 40 KB: no-cache with an ETag,
//                            so a later load revalidates each (304)
//   /ws               WebSocket echo: "echo: " and the message
//   /app              an app page people keep open: the same scripts and
//                     style sheets, a table of 400 rows kept up to date
//                     from /events and from a WebSocket that stays open;
//                     its title becomes "app live <query>" once every
//                     script ran and the first event and echo came
//   /events           an event stream: "tick N" every half second
//
// Once the load event, the font and the WebSocket's echo are all in, the
// page checks that every script ran, every style sheet applied and every
// image decoded, and sets its title to "done <ms> <origin> <query>", the
// milliseconds being the page's own time since its navigation began at
// <origin> (milliseconds since 1970); on a fault, "failed <what> <query>".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tc/test/process.hpp"

namespace tc::test {

class PageSite {
 public:
  static constexpr int kScripts = 60;
  static constexpr int kStyles = 30;
  static constexpr int kImages = 59;
  static constexpr int kSubresources = kScripts + kStyles + kImages + 1;  // and the font

  PageSite();
  PageSite(const PageSite&) = delete;
  PageSite& operator=(const PageSite&) = delete;
  ~PageSite();

  // 0 when the server did not start.
  int port() const noexcept { return port_; }
  // Connections accepted (the question's own among them), requests served
  // and those answered 304 so far (asks the server).
  struct Counts {
    long connections = 0;
    long requests = 0;
    long not_modified = 0;
  };
  Counts counts() const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace tc::test
