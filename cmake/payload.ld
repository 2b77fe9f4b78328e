/* Puts the payload section after every other section of a launcher's image: no 32-bit
   relative reference of the start-up code then has to reach across the payload, and payloads
   up to the size of the image itself link. Before it, 4 MiB of address space stay free for the
   resource section that the packer writes (manifest, icon, version block), so that the
   payload's address, which the code refers to, is fixed at link time. Used with -T; INSERT
   keeps the default script. */
SECTIONS
{
  . = ALIGN(__section_alignment__) + 0x400000;
  .payload BLOCK(__section_alignment__) :
  {
    KEEP (*(.payload))
  }
}
INSERT AFTER .reloc;
