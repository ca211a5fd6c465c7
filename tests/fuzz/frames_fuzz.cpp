// Daemon frames: bytes from a peer, read frame by frame as the server and
// the client read them, each frame decoded as a request and as a response.
// A decoded message encodes again.
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

#include "core/base/util/fd.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/requests.h"
#include "core/terminal/daemon/responses.h"
#include "tests/fuzz/fuzz_targets.h"

namespace corvandel::fuzz {

namespace {

// The bytes behind a descriptor, as a socket would deliver them.
util::UniqueFd stream_of(const std::uint8_t* data, std::size_t size) {
  util::UniqueFd fd(memfd_create("frames", MFD_CLOEXEC));
  require(fd.get() >= 0, "memfd_create");
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = write(fd.get(), data + done, size - done);
    require(wrote > 0, "write to the memory file");
    done += static_cast<std::size_t>(wrote);
  }
  require(lseek(fd.get(), 0, SEEK_SET) == 0, "rewind the memory file");
  return fd;
}

}  // namespace

int frames_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace daemon::protocol;
  // A small buffer, so that frames cross refills.
  FrameReader reader(stream_of(data, size), 64);
  for (;;) {
    auto frame = read_frame_bytes(reader);
    if (!frame || !*frame) break;
    if (auto request = Request::decode(**frame)) {
      require(request->encode().has_value(), "a decoded request encodes");
    }
    if (auto response = Response::decode(**frame)) {
      require(response->encode().has_value(), "a decoded response encodes");
    }
  }
  return 0;
}

}  // namespace corvandel::fuzz
