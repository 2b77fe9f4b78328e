/* Puts the payload section after every other section of a launcher's image: no 32-bit
   relative reference of the start-up code then has to reach across the payload, and payloads
   up to the size of the image itself link. Used with -T; INSERT keeps the default script. */
SECTIONS
{
  .payload BLOCK(__section_alignment__) :
  {
    KEEP (*(.payload))
  }
}
INSERT AFTER .reloc;
