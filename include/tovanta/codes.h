/* Result codes of every Tovanta routine. 0 is success; negative values are
 * failures; the two positive 1000 results carry success with a detail. */
#ifndef TOVANTA_CODES_H
#define TOVANTA_CODES_H

#define TOVANTA_OK                    0     /* success */
#define TOVANTA_ERR_INVALID          (-1)   /* missing/invalid argument, empty queue, general failure */
#define TOVANTA_ERR_ARG2             (-2)   /* second argument error of a socket routine (null data/buffer) */
#define TOVANTA_ERR_ARG3             (-3)   /* third argument error of a socket routine (length/size <= 0) */
#define TOVANTA_ERR_TOO_LARGE        (-4)   /* push thread's queue read: the frame is longer than its buffer; dropped */
#define TOVANTA_ERR_ALREADY_STARTED  (-2)   /* start: the session already has a push thread */
#define TOVANTA_ERR_WAIT_KEYFRAME    (-2)   /* push: the session waits for a key frame */
#define TOVANTA_ERR_NO_CALLBACK      (-2)   /* event delivery: no callback installed */
#define TOVANTA_ERR_NOT_BUILT        (-2)   /* RTSP_SEND_COMMAND: the request could not be built */
#define TOVANTA_ERR_ALLOC            (-2)   /* __ZARN_MALLOC_MEMORY: the allocation failed */
#define TOVANTA_ERR_BIND             (-2)   /* socket_bind: bind() failed */
#define TOVANTA_ERR_NOT_CONNECTED    (-5)   /* Java push: the frame was dropped, the pusher is not connected */
#define TOVANTA_ERR_HANDLE           (-10)  /* null handle or invalid argument at start / set-callback */
#define TOVANTA_ERR_CONNECTION       (-1000) /* a send found the connection unusable */
#define TOVANTA_ERR_QUEUE_FULL       (-1000) /* the queue writer failed to make room */
#define TOVANTA_OK_SPLIT_HEADER       1000  /* queue reader: the frame's header straddled the ring's end */
#define TOVANTA_RECORD_ANSWERED       1000  /* RTSP handler result word: RECORD was answered */

#endif
