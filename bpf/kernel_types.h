/* SPDX-License-Identifier: Apache-2.0 OR GPL-2.0-only */
/* The few kernel structures the socket owner iterator reads, with only the
 * fields it reads. Their offsets are not taken from here: every access is
 * recorded as a relocation (preserve_access_index) that libbpf resolves at
 * load time against the running kernel's own type information
 * (/sys/kernel/btf/vmlinux), by structure and field name. So the object
 * built on one machine loads on any kernel with BTF, whatever its layout,
 * and the build needs no kernel headers of the build host's kernel. */
#ifndef QUILL_BPF_KERNEL_TYPES_H
#define QUILL_BPF_KERNEL_TYPES_H

#include <linux/types.h>

#define QUILL_CORE __attribute__((preserve_access_index))

struct seq_file;

struct bpf_iter_meta {
  struct seq_file *seq;
} QUILL_CORE;

struct super_block {
  unsigned long s_magic;
} QUILL_CORE;

struct inode {
  unsigned short i_mode;
  struct super_block *i_sb;
  unsigned long i_ino;
} QUILL_CORE;

struct file {
  struct inode *f_inode;
} QUILL_CORE;

/* One number of a process in one PID namespace (level). The element size of
 * pid.numbers is taken from the kernel too (bpf_core_type_size). */
struct upid {
  int nr;
} QUILL_CORE;

struct pid {
  unsigned int level;
  struct upid numbers[1];
} QUILL_CORE;

struct task_struct {
  int tgid;
  struct task_struct *group_leader;
  struct pid *thread_pid;
} QUILL_CORE;

/* The context of a task_file iterator program: one open file of one task. */
struct bpf_iter__task_file {
  struct bpf_iter_meta *meta;
  struct task_struct *task;
  __u32 fd;
  struct file *file;
} QUILL_CORE;

#endif
