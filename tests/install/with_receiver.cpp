// with_receiver DIR CMD...: starts FFmpeg as an RTSP receiver on a free loopback port, runs
// CMD 127.0.0.1 PORT, and succeeds when CMD exited 0 and FFmpeg recorded an H.264 stream with at
// least one packet. CMD's output goes to this program's output; FFmpeg ends by its PID.
#include <cstdio>
#include <string>
#include <vector>

#include "interop/harness.h"

using namespace interop;

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: with_receiver DIR CMD...\n");
        return 2;
    }
    std::string dir = argv[1];
    ReceiverOptions o;
    o.port = free_tcp_port();
    o.record = dir + "/received.nut";
    o.log = dir + "/ffmpeg.log";
    o.listen_timeout_sec = 30;
    Receiver rx;
    if (o.port <= 0 || !rx.start(o)) {
        fprintf(stderr, "FFmpeg did not listen on 127.0.0.1:%d\n%s", o.port,
                tail(read_file(o.log), 20).c_str());
        rx.kill_now();
        return 1;
    }

    std::vector<std::string> cmd(argv + 2, argv + argc);
    cmd.push_back("127.0.0.1");
    cmd.push_back(std::to_string(o.port));
    Process run;
    int status = -1;
    if (!run.start(cmd, dir + "/example.out", dir + "/example.err")) {
        fprintf(stderr, "cannot start %s\n", cmd[0].c_str());
        return 1;
    }
    if (!run.wait(30, &status)) status = run.stop(2.0);
    // The example's closing connection ends FFmpeg; give it time to finish the file.
    bool ended = rx.finish(10);
    fputs(read_file(dir + "/example.out").c_str(), stdout);
    fputs(read_file(dir + "/example.err").c_str(), stderr);

    Recording rec = probe(o.record);
    const StreamInfo *video = rec.find("video");
    bool got = video && video->codec == "h264" && video->packets >= 1;
    printf("received %s packets=%d (receiver %s)\n", video ? video->codec.c_str() : "nothing",
           video ? video->packets : 0, ended ? "ended by itself" : "stopped");
    if (status != 0 || !got) {
        fprintf(stderr, "exit %d; ffprobe:\n%s\nFFmpeg:\n%s", status, rec.text.c_str(),
                tail(read_file(o.log), 30).c_str());
        return 1;
    }
    return 0;
}
