/* The least a Modbus TCP master can do for a cycle: the reads given on
 * standard input ("FUNCTION ADDRESS COUNT" a line), one after the other on
 * one connection through libmodbus, for CYCLES cycles; prints the mean
 * seconds a cycle took. Usage: kivrel_libmodbus_loop HOST PORT CYCLES */

#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kMostReads = 64 };

struct read_request {
  int function, address, count;
};

static double now_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: kivrel_libmodbus_loop HOST PORT CYCLES < READS\n");
    return 2;
  }
  struct read_request reads[kMostReads];
  int count = 0;
  while (count < kMostReads && scanf("%d %d %d", &reads[count].function, &reads[count].address,
                                     &reads[count].count) == 3)
    ++count;
  const long cycles = strtol(argv[3], NULL, 10);
  modbus_t* context = modbus_new_tcp_pi(argv[1], argv[2]);
  if (context == NULL || modbus_connect(context) != 0) {
    fprintf(stderr, "cannot connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  uint8_t bits[MODBUS_MAX_READ_BITS];
  uint16_t words[MODBUS_MAX_READ_REGISTERS];
  const double started = now_seconds();
  for (long cycle = 0; cycle < cycles; ++cycle) {
    for (int i = 0; i < count; ++i) {
      const int got = reads[i].function == 1
                          ? modbus_read_bits(context, reads[i].address, reads[i].count, bits)
                          : modbus_read_registers(context, reads[i].address, reads[i].count, words);
      if (got != reads[i].count) {
        fprintf(stderr, "read failed: %s\n", modbus_strerror(errno));
        return 1;
      }
    }
  }
  printf("%.6f\n", (now_seconds() - started) / (double)cycles);
  modbus_close(context);
  modbus_free(context);
  return 0;
}
