/* A sound card for tests, as an ALSA external (ioplug) plugin: it consumes frames in real time
 * (or a set number of times faster), so that a client that falls behind meets a real
 * underrun, and it can be told to disappear after a while, as an unplugged card does.
 * Settings come from the environment at each open:
 *   BORV_SINK_SPEED      how many times faster than real time it plays (default 1)
 *   BORV_SINK_GONE_MS    after this long running, every call fails with -ENODEV
 *   BORV_SINK_RECORD     a file that gets every frame as the card plays it, in order (what a
 *                        drop discards before it is played is not there)
 *   BORV_SINK_REPORT     a file that gets "underruns=<n> gone=<0|1>" when the device is
 *                        closed: n counts the times it ran dry and was started again (running
 *                        dry after the last frame is the end of the stream, not counted)
 *   BORV_SINK_FROZEN_DELAY  once it has run dry, snd_pcm_delay succeeds with this many
 *                        frames, frozen, instead of failing with -EPIPE: what the pulse
 *                        plugin (PulseAudio 16.1) and the pipewire plugin (0.3.65) report
 * Loaded through pcm_type.borvsink { lib "<path of this module>" }. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  double speed;
  long gone_ms; /* -1: never */
  FILE* record;
  char* report;
  int ticks; /* timerfd, one tick a period: the poll descriptor */
  struct timespec started;
  int running;
  int starved;     /* the stream ran dry: an underrun, until the next prepare */
  int was_starved; /* ... and has not been started since */
  int gone;
  int underruns;
  long frozen_delay; /* -1: an underrun fails snd_pcm_delay with -EPIPE */
  /* Frames written but not yet played, for the record. */
  unsigned char* pending;
  size_t pending_bytes, pending_room;
  snd_pcm_uframes_t recorded; /* frames since the last prepare already in the record */
  snd_pcm_uframes_t written;  /* frames written since the last prepare */
  snd_pcm_uframes_t played;   /* frames consumed by the last look at the clock */
} sink_t;

static double seconds_since(const struct timespec* then) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - then->tv_sec) + (double)(now.tv_nsec - then->tv_nsec) / 1e9;
}

static int sink_start(snd_pcm_ioplug_t* io) {
  sink_t* sink = io->private_data;
  if (sink->gone) return -ENODEV;
  if (sink->was_starved) ++sink->underruns;
  sink->was_starved = 0;
  clock_gettime(CLOCK_MONOTONIC, &sink->started);
  sink->running = 1;
  return 0;
}

static int sink_stop(snd_pcm_ioplug_t* io) {
  sink_t* sink = io->private_data;
  sink->running = 0;
  return 0;
}

static size_t frame_bytes(const snd_pcm_ioplug_t* io) {
  return (size_t)snd_pcm_format_physical_width(io->format) / 8 * io->channels;
}

/* Moves what has been played since the last look from the pending frames to the record. */
static void record_played(sink_t* sink) {
  if (!sink->record || sink->played <= sink->recorded) return;
  const size_t frame = frame_bytes(&sink->io);
  size_t bytes = (size_t)(sink->played - sink->recorded) * frame;
  if (bytes > sink->pending_bytes) bytes = sink->pending_bytes;
  fwrite(sink->pending, 1, bytes, sink->record);
  fflush(sink->record);
  memmove(sink->pending, sink->pending + bytes, sink->pending_bytes - bytes);
  sink->pending_bytes -= bytes;
  sink->recorded = sink->played;
}

/* Brings the count of consumed frames up to the clock; 0, -EPIPE once the card has run dry,
 * or -ENODEV once it is gone. */
static int sink_update(snd_pcm_ioplug_t* io) {
  sink_t* sink = io->private_data;
  if (sink->gone) return -ENODEV;
  if (sink->starved) return -EPIPE;
  if (sink->running) {
    const double elapsed = seconds_since(&sink->started);
    if (sink->gone_ms >= 0 && elapsed * 1000 >= sink->gone_ms) {
      sink->gone = 1;
      return -ENODEV;
    }
    snd_pcm_uframes_t due = (snd_pcm_uframes_t)(elapsed * sink->speed * io->rate);
    if (due > sink->written) {
      /* The card wanted frames that never came. */
      sink->starved = sink->was_starved = 1;
      sink->played = sink->written;
      record_played(sink);
      return -EPIPE;
    }
    sink->played = due;
    record_played(sink);
  }
  return 0;
}

static snd_pcm_sframes_t sink_pointer(snd_pcm_ioplug_t* io) {
  sink_t* sink = io->private_data;
  const int err = sink_update(io);
  return err < 0 ? err : (snd_pcm_sframes_t)(sink->played % io->buffer_size);
}

/* As a card reports it: the frames still to be heard, or the underrun once it has run dry. */
static int sink_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
  sink_t* sink = io->private_data;
  const int err = sink_update(io);
  if (err == -EPIPE && sink->frozen_delay >= 0) {
    *delay = sink->frozen_delay;
    return 0;
  }
  if (err < 0) return err;
  *delay = (snd_pcm_sframes_t)(sink->written - sink->played);
  return 0;
}

static snd_pcm_sframes_t sink_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  sink_t* sink = io->private_data;
  if (sink->gone) return -ENODEV;
  if (sink->record) {
    const size_t frame = (size_t)(areas[0].step / 8);
    const size_t bytes = frame * size;
    if (sink->pending_bytes + bytes > sink->pending_room) {
      size_t room = sink->pending_room ? sink->pending_room : 65536;
      while (room < sink->pending_bytes + bytes) room *= 2;
      unsigned char* grown = realloc(sink->pending, room);
      if (!grown) return -ENOMEM;
      sink->pending = grown;
      sink->pending_room = room;
    }
    const char* data = (const char*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
    memcpy(sink->pending + sink->pending_bytes, data, bytes);
    sink->pending_bytes += bytes;
  }
  sink->written += size;
  return (snd_pcm_sframes_t)size;
}

static int sink_prepare(snd_pcm_ioplug_t* io) {
  sink_t* sink = io->private_data;
  if (sink->gone) return -ENODEV;
  sink->running = 0;
  sink->starved = 0;
  sink->written = sink->played = sink->recorded = 0;
  sink->pending_bytes = 0; /* dropped unplayed */
  const double period = (double)io->period_size / io->rate / sink->speed;
  struct itimerspec every = {{0, 0}, {0, 0}};
  every.it_interval.tv_sec = (time_t)period;
  every.it_interval.tv_nsec = (long)((period - (double)every.it_interval.tv_sec) * 1e9);
  if (every.it_interval.tv_sec == 0 && every.it_interval.tv_nsec == 0)
    every.it_interval.tv_nsec = 1000000;
  every.it_value = every.it_interval;
  return timerfd_settime(sink->ticks, 0, &every, NULL) == 0 ? 0 : -errno;
}

static int sink_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                             unsigned short* revents) {
  uint64_t expired;
  *revents = 0;
  if (nfds == 1 && (pfd[0].revents & POLLIN)) {
    if (read(pfd[0].fd, &expired, sizeof expired) < 0) {
      /* a tick taken by another waiter: nothing to do */
    }
    *revents = POLLOUT;
  }
  if (sink_update(io) < 0) *revents |= POLLERR;
  return 0;
}

static int sink_close(snd_pcm_ioplug_t* io) {
  sink_t* sink = io->private_data;
  if (sink->report) {
    FILE* report = fopen(sink->report, "w");
    if (report) {
      fprintf(report, "underruns=%d gone=%d\n", sink->underruns, sink->gone);
      fclose(report);
    }
    free(sink->report);
  }
  if (sink->record) fclose(sink->record);
  free(sink->pending);
  close(sink->ticks);
  free(sink);
  return 0;
}

static const snd_pcm_ioplug_callback_t sink_callbacks = {
    .start = sink_start,
    .stop = sink_stop,
    .pointer = sink_pointer,
    .transfer = sink_transfer,
    .prepare = sink_prepare,
    .poll_revents = sink_poll_revents,
    .close = sink_close,
    .delay = sink_delay,
};

static double env_number(const char* name, double fallback) {
  const char* text = getenv(name);
  return text && *text ? atof(text) : fallback;
}

SND_PCM_PLUGIN_DEFINE_FUNC(borvsink) {
  (void)root;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    const char* id;
    if (snd_config_get_id(snd_config_iterator_entry(i), &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

  sink_t* sink = calloc(1, sizeof *sink);
  if (!sink) return -ENOMEM;
  sink->speed = env_number("BORV_SINK_SPEED", 1.0);
  if (sink->speed <= 0) sink->speed = 1.0;
  sink->gone_ms = (long)env_number("BORV_SINK_GONE_MS", -1);
  sink->frozen_delay = (long)env_number("BORV_SINK_FROZEN_DELAY", -1);
  const char* record = getenv("BORV_SINK_RECORD");
  if (record && *record) sink->record = fopen(record, "wb");
  const char* report = getenv("BORV_SINK_REPORT");
  if (report && *report) sink->report = strdup(report);
  sink->ticks = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (sink->ticks < 0) {
    free(sink->report);
    if (sink->record) fclose(sink->record);
    free(sink);
    return -errno;
  }

  sink->io.version = SND_PCM_IOPLUG_VERSION;
  sink->io.name = "Borv test sink";
  sink->io.callback = &sink_callbacks;
  sink->io.private_data = sink;
  sink->io.poll_fd = sink->ticks;
  sink->io.poll_events = POLLIN;
  int err = snd_pcm_ioplug_create(&sink->io, name, stream, mode);
  if (err < 0) {
    sink_close(&sink->io);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&sink->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&sink->io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&sink->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&sink->io, SND_PCM_IOPLUG_HW_RATE, 1, 192000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&sink->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                             64 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&sink->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&sink->io);
    return err;
  }
  *pcmp = sink->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(borvsink);
