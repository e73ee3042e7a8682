/*
 * Gives declarations marked CHANNEL_API default symbol visibility, so they stay visible outside
 * the shared library.
 */
#pragma once
#define CHANNEL_API __attribute__((visibility("default")))
