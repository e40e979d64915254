#!/usr/bin/env python3
"""Damages a SILK voice file for concealment fixtures: among its first 120 blocks, 1 to 8 random
blocks get random bytes, bit flips, truncation, or a run of 2-6 random packets.
Usage: corrupt_silk.py IN.silk OUT.silk SEED
"""
import random, sys, struct
random.seed(int(sys.argv[3]))
d=open(sys.argv[1],'rb').read(); pos=7; ps=[]
while pos+6<=len(d):
    w=(d[pos]<<8)|d[pos+1]; n=w&0x1FFF
    if n==0 or pos+6+n>len(d): break
    ps.append(bytearray(d[pos+6:pos+6+n])); pos+=6+n
ps=ps[:120]
for _ in range(random.randint(1,8)):
    i=random.randrange(3,len(ps)); k=random.random()
    if k<0.3: ps[i]=bytearray(random.getrandbits(8) for _ in range(random.randint(1,200)))
    elif k<0.6:
        for _ in range(random.randint(1,5)): j=random.randrange(len(ps[i])); ps[i][j]^=1<<random.randrange(8)
    elif k<0.8: ps[i]=ps[i][:random.randint(1,len(ps[i]))]
    else:
        # a run of consecutive bad packets
        for j in range(i,min(i+random.randint(2,6),len(ps))): ps[j]=bytearray(random.getrandbits(8) for _ in range(random.randint(1,60)))
out=bytearray(b'#!SILK\n')
for p in ps: out+=struct.pack('>HI',len(p),0)+p
open(sys.argv[2],'wb').write(out)
