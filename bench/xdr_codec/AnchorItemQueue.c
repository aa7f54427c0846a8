/* The item-queue sample in rpcgen's records: a generic message with three texts of 1 KiB. */
#include "KwGLR.h"

#include "AnchorCodec.h"
#include "RpcgenAnchor.h"

enum { kTextBytes = 1024 };

/* g_message is the sample: setup builds it once and teardown releases it. g_scratch is only a
   decode target, zeroed before each decode and freed after it. */
static GenericMessage_t g_message;
static GenericMessage_t g_scratch;

/* The text cycles through 26 characters from first. For 'A', index 1023 is 1023 % 26 = 9, so the
   last character is 'J'. */
static char* make_text(char first)
{
    char* text = (char*)malloc(kTextBytes + 1);
    if (text == NULL)
        return NULL;
    for (unsigned i = 0; i < kTextBytes; ++i)
        text[i] = (char)(first + i % 26);
    text[kTextBytes] = '\0';
    return text;
}

static void message_teardown(void)
{
    xdr_free((xdrproc_t)xdr_GenericMessage_t, (char*)&g_message);
}

static int message_setup(void)
{
    /* A non-null blob marks a sample already built, so a repeated setup returns 1 without
       allocating again. */
    if (g_message.blob != NULL)
        return 1;
    g_message.recipient = make_text('A');
    g_message.sender = make_text('a');
    g_message.blob = make_text('!');
    /* If any allocation fails, the record's own codec frees whichever texts were made. */
    if (g_message.recipient == NULL || g_message.sender == NULL || g_message.blob == NULL) {
        message_teardown();
        return 0;
    }
    return 1;
}

static unsigned message_encode(char* buf, unsigned size)
{
    return anchor_encode_with((xdrproc_t)xdr_GenericMessage_t, &g_message, buf, size);
}

static int message_decode_free(char* buf, unsigned length)
{
    return anchor_decode_free_with((xdrproc_t)xdr_GenericMessage_t, &g_scratch,
                                   sizeof g_scratch, buf, length);
}

static unsigned long message_size(void)
{
    return xdr_sizeof((xdrproc_t)xdr_GenericMessage_t, &g_message);
}

const AnchorMessage anchor_generic_message = {"generic message 3x1KiB", message_setup,
                                              message_teardown, message_encode,
                                              message_decode_free, message_size};
