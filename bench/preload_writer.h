// preload_writer.h: how the counting preloads (lock_count.c, batch_count.c)
// publish their counts. A thread of their own writes the line the preload's
// `format` makes to the file an environment variable names, every 20 ms,
// with plain system calls only, so it counts nothing of its own.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Writes the current counts into `line` (a NUL-ended text); returns its length.
typedef int (*FormatCounts)(char* line, size_t size);

struct CountsWriter {
  const char* path;
  FormatCounts format;
};

static void* WriteCountsForever(void* arg) {
  const struct CountsWriter* w = (const struct CountsWriter*)arg;
  char line[128];
  for (;;) {
    usleep(20000);
    const int n = w->format(line, sizeof line);
    const int fd = open(w->path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) continue;
    if (write(fd, line, (size_t)n) < 0) {
    }
    close(fd);
  }
  return NULL;
}

// Starts the writer when the variable `env` names a file; nothing otherwise.
static void StartCountsWriter(const char* env, FormatCounts format) {
  const char* out = getenv(env);
  if (out == NULL) return;
  static struct CountsWriter w;
  w.path = strdup(out);
  w.format = format;
  pthread_t writer;
  if (pthread_create(&writer, NULL, WriteCountsForever, &w) == 0) pthread_detach(writer);
}
