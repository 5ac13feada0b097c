// Remote sessions: the reserved-port connector, session opening and remote execution.
#pragma once

#include <cstdint>

extern int16_t next_privport;

int16_t get_privport(const char *host, uint16_t local_port, uint16_t remote_port);

int16_t next_token(char *buffer, int16_t size, const char **cursor);
int16_t parse_number(const char *token);
uint16_t ParseLocal(char *token, int16_t length);
uint16_t ParseRemote(char *token, int16_t length);

void get_any_output(int16_t phys);

void sessions_reset_state();
