// SPDX-License-Identifier: Apache-2.0 OR GPL-2.0-only
// The socket owner iterator: the kernel runs this program once for every open
// file of every task of the reader's PID namespace, in ascending task number
// and, within a task, in ascending descriptor number (the task_file
// iterator). It writes one record for each socket held by a thread-group
// leader, which is exactly what /proc/PID/fd lists for process PID, in the
// same order as a walk of /proc: the first record of an inode names the same
// process as the walk's first link to it.
//
// Record (16 bytes, the reader's byte order): process number as the reader's
// PID namespace numbers it (u32), descriptor number (u32), socket inode
// (u64), as the link "socket:[inode]" names it.
#include "kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

// The file system that every socket's file lives on (and nothing else).
#define SOCKFS_MAGIC 0x534F434B
#define S_IFMT 00170000
#define S_IFSOCK 0140000
// Deepest nesting of PID namespaces the kernel allows.
#define MAX_PID_NS_LEVEL 32

struct owner_record {
  __u32 pid;
  __u32 fd;
  __u64 inode;
};

// The number of `pid` at namespace level `level`: pid->numbers[level].nr,
// with the element size and offsets of the running kernel.
static __always_inline int numberAtLevel(struct pid *pid, unsigned int level) {
  int nr = 0;
  const char *at = (const char *)pid + bpf_core_field_offset(struct pid, numbers) +
                   (unsigned long)level * bpf_core_type_size(struct upid) + bpf_core_field_offset(struct upid, nr);
  if (bpf_probe_read_kernel(&nr, sizeof nr, at) != 0) return 0;
  return nr;
}

// The level of the reader's PID namespace plus one, 0 until the first socket
// needs it. Only the agent reads this program's iterators, and its
// namespace never changes: the level is looked up once for the program's
// life rather than for every socket.
__u32 reader_level_plus_one = 0;

SEC("iter/task_file")
int socket_owners(struct bpf_iter__task_file *ctx) {
  struct task_struct *task = ctx->task;
  struct file *file = ctx->file;
  if (!task || !file) return 0;
  // A thread with a descriptor table of its own (unshare(CLONE_FILES)) shows
  // it under /proc/PID/task/TID/fd only: the leader's table is the process's.
  if (task->group_leader != task) return 0;
  struct inode *inode = file->f_inode;
  if (!inode) return 0;
  // Socket files only: a socket's file is an S_IFSOCK inode of sockfs. An
  // O_PATH descriptor of a socket's name on disk is an S_IFSOCK inode of
  // another file system, and its link is a path, not "socket:[N]".
  // Plain loads through the context's typed pointers cost next to nothing;
  // every bpf_probe_read_kernel is a helper call, which on a host of tens
  // of thousands of sockets was most of the program's time.
  if ((inode->i_mode & S_IFMT) != S_IFSOCK) return 0;
  struct super_block *sb = inode->i_sb;
  if (!sb || sb->s_magic != SOCKFS_MAGIC) return 0;

  // The iterator walks the tasks of the reader's PID namespace (the one of
  // the task that created it, which reads it): number them as it does.
  unsigned int level = reader_level_plus_one;
  if (level == 0) {
    struct task_struct *reader = (struct task_struct *)bpf_get_current_task();
    level = BPF_CORE_READ(reader, thread_pid, level) + 1;
    reader_level_plus_one = level;
  }
  level -= 1;
  if (level >= MAX_PID_NS_LEVEL) return 0;
  // In the initial namespace a leader's number is its thread group's.
  int nr = level == 0 ? task->tgid : numberAtLevel(BPF_CORE_READ(task, thread_pid), level);
  if (nr <= 0) return 0;

  struct owner_record record = {.pid = (__u32)nr, .fd = ctx->fd, .inode = inode->i_ino};
  bpf_seq_write(ctx->meta->seq, &record, sizeof record);
  return 0;
}

// The kernel lets a program call its GPL-only helpers (reading kernel
// memory, writing to the iterator's output) only under a GPL-compatible
// licence; this program is offered under GPL-2.0 as well as Apache-2.0.
char LICENSE[] SEC("license") = "GPL";
